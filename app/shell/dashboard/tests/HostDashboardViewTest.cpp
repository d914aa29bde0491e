#include "async/testing/ManualClock.h"
#include "shell/dashboard/DashboardTypes.h"
#include "shell/dashboard/testing/DashboardPresenterSet.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace tolvan::dashboard {
namespace {

// An item by its name among the visual children, which include a repeater's rows.
QQuickItem *findItem(QQuickItem *within, const QString &name) {
    for (auto *child : within->childItems()) {
        if (child->objectName() == name) return child;
        if (auto *found = findItem(child, name)) return found;
    }
    return nullptr;
}

// The panel made with the presenters given, in a shown window of its own.
struct ShownPanel {
    std::unique_ptr<QQuickWindow> window = std::make_unique<QQuickWindow>();
    std::unique_ptr<QObject> object;
    QQuickItem *panel = nullptr;
};
ShownPanel showPanel(DashboardPresenters &presenters) {
    ShownPanel shown;
    registerDashboardTypes();
    QQmlComponent component(&viewkit::theme::testEngine(), DashboardPresenters::panel());
    shown.object.reset(component.createWithInitialProperties({{"presenters", QVariant::fromValue(&presenters)}}));
    if (!shown.object) throw std::runtime_error(component.errorString().toStdString());
    shown.panel = qobject_cast<QQuickItem *>(shown.object.get());
    shown.panel->setWidth(viewkit::theme::panelWidth);
    shown.window->resize(viewkit::theme::panelWidth, 800);
    shown.panel->setParentItem(shown.window->contentItem());
    shown.window->show();
    return shown;
}
// The panel binds what the presenters decide: texts and which parts show.
TEST(HostDashboardViewTest, PanelShowsTheSectionsThePresentersDecide) {
    host::HostAppState state;
    async::ManualClock clock;
    DashboardPresenterSet presenters(state, clock);
    auto &dashboard = presenters.dashboard;
    auto &layout = presenters.layout;

    registerDashboardTypes();
    QQmlComponent component(&viewkit::theme::testEngine(), DashboardPresenters::panel());
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> object(
        component.createWithInitialProperties({{"presenters", QVariant::fromValue(&presenters.all)}}));
    ASSERT_TRUE(object) << component.errorString().toStdString();
    auto *panel = qobject_cast<QQuickItem *>(object.get());
    panel->setWidth(viewkit::theme::panelWidth);
    // Positioners lay out in a window's polish: the panel is measured once it is shown.
    QQuickWindow window;
    window.resize(viewkit::theme::panelWidth, 800);
    panel->setParentItem(window.contentItem());
    // Runs the main loop until the panel height meets `done`; the deadline only ends a failure.
    const auto heightUntil = [&layout](auto done) {
        QElapsedTimer guard;
        guard.start();
        while (!done(layout.height()) && guard.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    };
    window.show();
    heightUntil([](double height) { return height != viewkit::theme::initialPanelHeight; });
    const auto item = [panel](const char *name) {
        auto *found = findItem(panel, name);
        if (!found) throw std::runtime_error(std::string("no item ") + name);
        return found;
    };
    const auto text = [&](const char *name) { return item(name)->property("text").toString(); };

    EXPECT_FALSE(item("problemBanner")->isVisible());
    EXPECT_EQ(text("deviceHeadline"), "No devices connected");
    // The symbols the cards and rows name are drawn (Image.Ready), not left as gaps or glyphs.
    const auto drawn = [&](const char *name) { return item(name)->property("status").toInt() == 1; };
    EXPECT_TRUE(drawn("deviceIcon"));
    EXPECT_FALSE(item("stopSessionButton")->isVisible());
    EXPECT_EQ(text("hostStatusLabel"), "Checking");
    EXPECT_TRUE(item("pairCodeUnavailable")->isVisible());
    EXPECT_FALSE(item("pairCodeCopy")->isVisible());
    EXPECT_TRUE(item("keepAwakeEnable")->isVisible());
    const double idleHeight = layout.height();
    EXPECT_EQ(idleHeight, std::ceil(idleHeight));
    EXPECT_NE(idleHeight, viewkit::theme::initialPanelHeight);

    state.hasServiceError.set(true);
    state.ownershipConflict.set(true);
    state.previousOwnerEmail.set("anna@example.com");
    presenters.hostSession.connectedDevices.set(
        {{protocol::Uuid::random(), std::nullopt, "Anna's iPhone", protocol::ControllerDeviceFamily::iPhone}});
    state.pairCode.set("K7Q-2MX");
    state.keepAwakeStatus.set(host::KeepAwakeStatus::external);
    clock.drain();
    heightUntil([idleHeight](double height) { return height > idleHeight; });
    EXPECT_TRUE(item("problemBanner")->isVisible());
    EXPECT_GT(layout.height(), idleHeight);  // the banner's height, less the strip's
    EXPECT_EQ(text("bannerTitle"), "Linked to Another Account");
    EXPECT_EQ(text("bannerButton"), "Remove");
    EXPECT_FALSE(item("transferError")->isVisible());
    EXPECT_EQ(text("deviceHeadline"), "Anna's iPhone");
    EXPECT_EQ(item("deviceIcon")->property("name").toString(), "iphone");
    EXPECT_TRUE(drawn("deviceIcon"));
    EXPECT_TRUE(drawn("copySymbol"));
    EXPECT_TRUE(item("stopSessionButton")->isVisible());
    EXPECT_FALSE(item("inventoryStrip")->isVisible());
    EXPECT_EQ(text("hostStatusLabel"), "Online");
    EXPECT_TRUE(item("pairCodeCopy")->isVisible());
    EXPECT_FALSE(item("keepAwakeEnable")->isVisible());
    EXPECT_TRUE(item("keepAwakeValue")->isVisible());

    // "Remove" asks first; Escape closes the question, and "Remove" asks again.
    auto *confirmation = object->findChild<QObject *>("transferConfirmation");
    ASSERT_NE(confirmation, nullptr);
    for (int round = 0; round < 2; ++round) {
        dashboard.remove();
        EXPECT_TRUE(confirmation->property("opened").toBool() || confirmation->property("visible").toBool()) << round;
        QMetaObject::invokeMethod(confirmation, "close");
        EXPECT_FALSE(dashboard.showsTransferConfirmation()) << round;
    }

    dashboard.setTransferError(QString("Could not remove the link."));
    EXPECT_TRUE(item("transferError")->isVisible());
    dashboard.toggleMacStatus();
    EXPECT_FALSE(item("hostStatusRows")->isVisible());
}

// The Macs section: both lists with their counts, the pairing controls, the form and its error.
TEST(HostDashboardViewTest, MacsSectionShowsBothListsAndThePairForm) {
    host::HostAppState state;
    async::ManualClock clock;
    DashboardPresenterSet presenters(state, clock);
    auto &session = presenters.session;
    auto &macs = presenters.macs;

    const auto shown = showPanel(presenters.all);
    auto *panel = shown.panel;
    const auto item = [panel](const char *name) {
        auto *found = findItem(panel, name);
        if (!found) throw std::runtime_error(std::string("no item ") + name);
        return found;
    };
    const auto text = [&](const char *name) { return item(name)->property("text").toString(); };
    const auto rowNames = [panel](const char *list) {
        std::vector<QString> out;
        for (auto *row : findItem(panel, list)->childItems())
            if (auto *button = findItem(row, "macRow")) out.push_back(button->property("macName").toString());
        return out;
    };

    EXPECT_EQ(text("onlineMacsTitle"), "Online Macs (0)");
    EXPECT_FALSE(item("offlineMacsHeader")->isVisible());
    EXPECT_FALSE(item("pairMacButton")->isEnabled());

    const auto mac = [](std::uint8_t n) {
        protocol::Uuid::Bytes bytes{};
        bytes[15] = n;
        return protocol::Uuid(bytes);
    };
    state.pairCode.set("K7Q-2MX");
    state.pairedMacs.set({{mac(11), mac(3), "Air", {}, true, "incoming"},
                          {mac(12), mac(4), "Mini", {}, true, "requested"},
                          {mac(13), mac(5), "Attic", {}, false, "accepted"}});
    session.model.hostAvailability.set({{{mac(2), "Studio", {}, {}, {}}, {mac(3), "Air", {}, {}, {}}},
                                        {{mac(6), "Cellar", {}, {}, {}}}});
    clock.drain();
    EXPECT_EQ(text("onlineMacsTitle"), "Online Macs (3)");
    EXPECT_EQ(text("offlineMacsTitle"), "Offline Macs (2)");
    EXPECT_EQ(rowNames("onlineMacRows"), (std::vector<QString>{"Studio", "Air", "Mini"}));
    EXPECT_EQ(rowNames("offlineMacRows"), (std::vector<QString>{"Cellar", "Attic"}));
    const auto rowOf = [panel](const QString &name) -> QQuickItem * {
        for (auto *row : findItem(panel, "onlineMacRows")->childItems())
            if (auto *button = findItem(row, "macRow"); button && button->property("macName") == name) return row;
        throw std::runtime_error("no row " + name.toStdString());
    };
    EXPECT_TRUE(findItem(rowOf("Air"), "acceptPair")->isVisible());
    EXPECT_FALSE(findItem(rowOf("Air"), "macRow")->isEnabled()) << "an incoming pairing does not open";
    EXPECT_TRUE(findItem(rowOf("Mini"), "waitingPair")->isVisible());
    EXPECT_TRUE(findItem(rowOf("Studio"), "macRow")->isEnabled());

    EXPECT_FALSE(item("pairMacForm")->isVisible());
    macs.pairMac();
    EXPECT_TRUE(item("pairMacForm")->isVisible());
    EXPECT_FALSE(item("pairAdd")->isEnabled());
    macs.setEnteredPairCode("AB12");
    EXPECT_EQ(text("pairCodeField"), "AB12");
    EXPECT_TRUE(item("pairAdd")->isEnabled());
    state.pairingError.set("No Mac shows this pair code.");
    clock.drain();
    EXPECT_TRUE(item("pairingError")->isVisible());
    EXPECT_EQ(text("pairingError"), "No Mac shows this pair code.");
}

// A Mac's status dot has a tool tip: the status the host picker gives it.
TEST(HostDashboardViewTest, AMacsDotSaysItsStatusOnHover) {
    host::HostAppState state;
    async::ManualClock clock;
    DashboardPresenterSet presenters(state, clock);
    protocol::Uuid::Bytes bytes{};
    bytes[15] = 2;
    const protocol::Uuid studio(bytes);
    presenters.session.statusTexts[studio] = QStringLiteral("Online · Direct connection");
    presenters.session.model.hostAvailability.set({{{studio, "Studio", {}, {}, {}}}, {}});
    clock.drain();
    const auto shown = showPanel(presenters.all);
    QQuickItem *hover = findItem(shown.panel, "macDotHover");
    ASSERT_NE(hover, nullptr);
    shown.panel->setHeight(shown.window->height());  // hover reaches only what lies within the panel
    QElapsedTimer guard;
    // The views' shared tool tip, once one has been asked for.
    const auto toolTip = []() -> QObject * {
        for (QObject *object : viewkit::theme::testEngine().findChildren<QObject *>())
            if (object->inherits("QQuickToolTip")) return object;
        return nullptr;
    };
    const auto showing = [&] {
        const QObject *tip = toolTip();
        return tip && tip->property("visible").toBool() ? tip->property("text").toString() : QString();
    };
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.window.get()));
    QTest::mouseMove(shown.window.get(), QPoint(10, 10));
    EXPECT_EQ(showing(), QString());
    const QPoint dot = hover->mapToScene(QPointF(hover->width() / 2, hover->height() / 2)).toPoint();
    QTest::mouseMove(shown.window.get(), dot);
    guard.start();
    while (showing().isEmpty() && guard.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(showing(), "Online · Direct connection");
}

// The remote log replaces the main layout and hands back through its close button; the panel
// keeps its height meanwhile.
TEST(HostDashboardViewTest, RemoteLogReplacesTheMainLayoutUntilClosed) {
    host::HostAppState state;
    async::ManualClock clock;
    DashboardPresenterSet presenters(state, clock);
    auto &session = presenters.session;
    auto &shell = presenters.shell;
    auto &store = presenters.store;
    auto &layout = presenters.layout;

    const auto shown = showPanel(presenters.all);
    auto *panel = shown.panel;
    QElapsedTimer guard;
    guard.start();
    while (layout.height() == viewkit::theme::initialPanelHeight && guard.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double height = layout.height();

    shell.showRemoteLog();
    auto *view = findItem(panel, "remoteSessionLog");
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(findItem(view, "emptyLog")->isVisible());
    EXPECT_FALSE(findItem(view, "sessionsCard")->isVisible());
    EXPECT_EQ(findItem(view, "totalRemoteTime")->property("text").toString(), "0:00");
    EXPECT_EQ(findItem(view, "connectionCount")->property("text").toString(), "0");

    const host::ConnectedHostDevice phone{protocol::Uuid::random(), std::nullopt, "Anna's iPhone",
                                          protocol::ControllerDeviceFamily::iPhone};
    store.recordActivity(phone.id, phone, clock.wallTime());
    clock.drain();
    EXPECT_FALSE(findItem(view, "emptyLog")->isVisible());
    EXPECT_TRUE(findItem(view, "sessionsCard")->isVisible());
    EXPECT_EQ(findItem(view, "connectionCount")->property("text").toString(), "1");
    QQuickItem *family = findItem(findItem(view, "sessionsCard"), "familySymbol");
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family->property("status").toInt(), 1) << "the device's family symbol is drawn";
    EXPECT_EQ(layout.height(), height);

    QMetaObject::invokeMethod(view, "done");
    EXPECT_FALSE(shell.showsRemoteLog());
    EXPECT_EQ(findItem(panel, "remoteSessionLog"), nullptr);
    store.waitForSaves();

    // The availability refresh is held while the panel is on screen, the loading layer covers it
    // during a pairing update, and a failure the banner does not show has its own line.
    EXPECT_TRUE(shell.holdsAvailabilityRefresh());
    EXPECT_EQ(session.holds.live(), 1);
    shown.window->hide();
    QCoreApplication::processEvents();
    clock.drain();
    EXPECT_FALSE(shell.holdsAvailabilityRefresh());
    EXPECT_EQ(session.holds.live(), 0);
    EXPECT_FALSE(findItem(panel, "pairingOverlay")->isVisible());
    state.isUpdatingPair.set(true);
    EXPECT_TRUE(findItem(panel, "pairingOverlay")->property("visible").toBool());
    EXPECT_FALSE(findItem(panel, "statusNotice")->property("visible").toBool());
    state.statusMessage.set("Could not keep this Mac awake: no inhibitor");
    clock.drain();
    EXPECT_TRUE(findItem(panel, "statusNotice")->property("visible").toBool());
}

}  // namespace
}  // namespace tolvan::dashboard
