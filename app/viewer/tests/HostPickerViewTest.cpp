/*
 * Loads the real HostPicker.qml into a window and drives it with mouse clicks, to check that view,
 * presenter and session work together. A test changes session.model, calls settle() so the change
 * passes through the presenter into the laid-out items, then looks items up by object name and
 * reads or clicks them. Clicks come back as entries in session.calls. The fake clock, session,
 * presenter, window and view live in the fixture, and TearDown takes them apart in a fixed order.
 */
#include "async/testing/ManualClock.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/ViewerTypes.h"
#include "viewer/testing/FakePickerSession.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace tolvan::viewer {
namespace {

protocol::OnlineHost host(const char *id, const char *name) {
    return {*protocol::Uuid::parse(std::string("00000000-0000-0000-0000-00000000000") + id), name, {},
            std::nullopt, std::nullopt};
}

class HostPickerViewTest : public testing::Test {
protected:
    void SetUp() override {
        window.resize(1000, 700);
        // Must come before the component is created, since the QML can use only types that are
        // already registered.
        registerViewerTypes();
        QQmlComponent component(&viewkit::theme::testEngine(),
                                QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/Viewer/qml/HostPicker.qml")));
        // The presenter is passed as an initial property, so bindings find it on their first
        // evaluation. The view merely refers to it; the fixture keeps ownership.
        made.reset(component.createWithInitialProperties({{"picker", QVariant::fromValue<QObject *>(presenter.get())}}));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
        // null root.
        ASSERT_TRUE(made) << component.errorString().toStdString();
        root = qobject_cast<QQuickItem *>(made.get());
        // This sets the visual parent only. The item is still owned by made, and its size does not
        // follow the window, which is why it is set separately.
        root->setParentItem(window.contentItem());
        root->setSize(QSizeF(1000, 700));
        window.show();
    }
    void TearDown() override {
        // The view goes first because it refers to the presenter.
        made.reset();
        // The stopped refresh loop unwinds on the main loop, while the clock is still there.
        presenter.reset();
        clock.drain();
    }
    // By object name among the visual children (a list's rows are not object children).
    QQuickItem *item(const char *name) { return find(root, QString::fromLatin1(name)); }
    // Searches depth first and returns the first match, or null when there is none. Tests assert
    // on the result before they use a row or button that may be missing.
    static QQuickItem *find(QQuickItem *from, const QString &name) {
        if (from->objectName() == name) return from;
        for (QQuickItem *child : from->childItems()) {
            if (QQuickItem *found = find(child, name)) return found;
        }
        return nullptr;
    }
    // Sends the click to the window at the item's centre, so it passes through normal hit testing:
    // an item that is covered or disabled does not receive it.
    void click(QQuickItem *target) {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
    }
    // Lets the presenter see the session's last change and the view lay it out.
    void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // Grabbing the window renders a frame synchronously, which brings pending layout up to
        // date before positions are read or clicked.
        window.grabWindow();
    }

    async::ManualClock clock;
    FakePickerSession session;
    // Members are initialised in the order of declaration, so the session and the clock must stay
    // above the presenter that is built from them.
    std::unique_ptr<HostPickerPresenter> presenter = std::make_unique<HostPickerPresenter>(session, true, clock);
    QQuickWindow window;
    std::unique_ptr<QObject> made;
    QQuickItem *root = nullptr;
    const protocol::OnlineHost alpha = host("1", "Alpha");
    const protocol::OnlineHost bravo = host("2", "Bravo");
};

TEST_F(HostPickerViewTest, ScansUnderTheLoadingLayerThenListsTheMacs) {
    // Nothing has been resolved so far, so this is the state right after loading.
    EXPECT_TRUE(item("loadingOverlay")->isVisible());
    EXPECT_EQ(item("countLine")->property("text").toString(), "Scanning for Macs");

    session.model.hostAvailability.set({{alpha, bravo}, {host("3", "Cedar")}});
    session.model.hasResolvedHostAvailability.set(true);
    session.connectable = true;
    settle();
    EXPECT_FALSE(item("loadingOverlay")->isVisible());
    EXPECT_EQ(item("countLine")->property("text").toString(), "2 Macs found");
    ASSERT_TRUE(item("hostRow:Cedar"));
    EXPECT_FALSE(item("hostRow:Cedar")->isEnabled());

    auto *bravoRow = item("hostRow:Bravo");
    ASSERT_TRUE(bravoRow);
    click(bravoRow);
    // Contains is used because the list also holds the "hold once resolved" entry from when the
    // view appeared.
    EXPECT_THAT(session.calls, testing::Contains("select " + bravo.hostDeviceId.toString()));

    // The click is checked through its recorded call; the test then sets the selection itself to
    // bring the button into play.
    session.model.selectedHostID.set(bravo.hostDeviceId);
    settle();
    auto *button = item("connectButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->opacity(), 1);
    click(button);
    EXPECT_THAT(session.calls, testing::Contains("connect"));
}

TEST_F(HostPickerViewTest, ABusySelectionOffersCheckAgainAndHidesTheError) {
    session.model.hostAvailability.set({{alpha}, {}});
    session.model.hasResolvedHostAvailability.set(true);
    session.model.selectedHostID.set(alpha.hostDeviceId);
    // With no busy host the error is visible first, which proves that the later disappearance
    // comes from the busy state and not from a missing text.
    session.model.connectionError.set(QStringLiteral("Mac busy"));
    settle();
    EXPECT_TRUE(item("remoteConnectionError")->isVisible());

    session.model.busyHostIDs.set({alpha.hostDeviceId});
    settle();
    EXPECT_FALSE(item("remoteConnectionError")->isVisible());
    auto *button = item("recheckBusyMac");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->opacity(), 1);
    click(button);
    EXPECT_THAT(session.calls, testing::Contains("recheck"));
}

// The controller window opens at the panel's height: there the radar gives way, and the Mac's
// row and the connect button are whole inside the window and take clicks.
TEST_F(HostPickerViewTest, AWindowAsLowAsThePanelShowsTheRowAndTheConnectButton) {
    // Both sizes are changed, since the root item does not follow the window by itself.
    window.resize(1000, 425);
    root->setSize(QSizeF(1000, 425));
    session.model.hostAvailability.set({{alpha}, {}});
    session.model.hasResolvedHostAvailability.set(true);
    session.model.selectedHostID.set(alpha.hostDeviceId);
    session.connectable = true;
    settle();
    const auto inside = [this](QQuickItem *target) {
        const QRectF box = target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
        // A box passes only if it lies entirely within the window, so a row cut off at the bottom
        // edge fails.
        return QRectF(0, 0, 1000, 425).contains(box);
    };
    auto *row = item("hostRow:Alpha");
    auto *button = item("connectButton");
    ASSERT_TRUE(row && button);
    EXPECT_TRUE(inside(row));
    EXPECT_TRUE(inside(button));
    // Making room must not hide the radar altogether.
    EXPECT_TRUE(item("radar")->isVisible());
    // Alpha is already selected, and a click on its row is still passed on to the session.
    click(row);
    EXPECT_THAT(session.calls, testing::Contains("select " + alpha.hostDeviceId.toString()));
    click(button);
    EXPECT_THAT(session.calls, testing::Contains("connect"));
}

// The session's availability refresh is held while the picker is on screen, and only then.
TEST_F(HostPickerViewTest, HoldsTheAvailabilityRefreshWhileOnScreen) {
    // SetUp has already shown the window, so one hold is live before the test does anything.
    EXPECT_EQ(session.holds.live(), 1);
    EXPECT_THAT(session.calls, testing::ElementsAre("hold once resolved"));
    window.hide();
    EXPECT_EQ(session.holds.live(), 0);
    window.show();
    EXPECT_EQ(session.holds.live(), 1);
    // Hiding the item inside a visible window must end the hold just as hiding the window does.
    root->setVisible(false);
    EXPECT_EQ(session.holds.live(), 0);
    // Shown again so that a hold is live for the destruction of the view to end. From the reset
    // on, root points to a deleted item and must not be used.
    root->setVisible(true);
    made.reset();
    EXPECT_EQ(session.holds.live(), 0) << "the view went";
}

}  // namespace
}  // namespace tolvan::viewer
