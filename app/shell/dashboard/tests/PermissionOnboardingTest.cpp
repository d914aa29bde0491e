/*
 * Checks which onboarding rows a host state calls for, first as plain data and then in the QML
 * that shows them. The table-driven part writes a HostAppState and reads the result of
 * onboardingRows directly, without a view. The fixture part writes such a state, lets pending
 * events run, and then finds items by object name to read their visibility, text and order.
 * Commands go the other way: a click on a button reaches one of the recorded operations, whose
 * name lands in a list. The last test looks for the section inside the whole dashboard panel, fed
 * from the same fixture state.
 */
#include "async/testing/ManualClock.h"
#include "shell/dashboard/DashboardTypes.h"
#include "shell/dashboard/PermissionOnboarding.h"
#include "shell/dashboard/testing/DashboardPresenterSet.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tolvan::dashboard {
namespace {

using protocol::PermissionState;
// Short names keep each case of the table on one line. R is used once, for event posting in
// AllMissing, where restricted counts as missing just as denied does.
constexpr auto U = PermissionState::unknown;
constexpr auto G = PermissionState::granted;
constexpr auto D = PermissionState::denied;
constexpr auto R = PermissionState::restricted;

// The first four values are the permissions written to the state, the next is the raised prompt
// flag, and the last six are expectations. The cases fill the fields by position, so swapping two
// fields of the same type still compiles but changes what the cases mean.
struct RowsCase {
    const char *name;
    PermissionState screen, accessibility, eventPosting, login;
    bool promptRaised;
    // Here prompt is whether the prompt is to be seen, which can differ from promptRaised:
    // PromptClearsOnceGranted raises the flag and expects no prompt.
    bool screenRow, accessibilityRow, remoteControlRow, loginRow, prompt, shown;
};

class Rows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(Rows, FollowTheMissingPermissionsAndThePrompt) {
    const auto &c = GetParam();
    host::HostAppState state;
    state.readiness.set({.screenCapture = c.screen, .accessibility = c.accessibility, .launchAtLogin = c.login});
    // Event posting has a property of its own outside readiness, and it alone decides the remote
    // control row: with only this one denied, that row is the only one expected.
    state.eventPostingPermission.set(c.eventPosting);
    state.showPermissionRestartPrompt.set(c.promptRaised);
    const auto rows = onboardingRows(state);
    EXPECT_EQ(rows.screenRecording, c.screenRow);
    EXPECT_EQ(rows.accessibility, c.accessibilityRow);
    EXPECT_EQ(rows.remoteControl, c.remoteControlRow);
    EXPECT_EQ(rows.startAtLogin, c.loginRow);
    EXPECT_EQ(rows.restartPrompt, c.prompt);
    EXPECT_EQ(rows.shown(), c.shown);
}

// PromptWhileStillMissing reads as follows: G, D, D, G with the flag raised expects no screen row,
// the accessibility and remote control rows, no login row, the prompt, and the section shown. The
// lambda makes each name part of the test's name, so names must be unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Onboarding, Rows,
    ::testing::Values(
        // Before the first refresh nothing is known: nothing shows.
        RowsCase{"AllUnknown", U, U, U, U, false, false, false, false, false, false, false},
        RowsCase{"AllGranted", G, G, G, G, false, false, false, false, false, false, false},
        RowsCase{"OnlyStartAtLogin", G, G, G, D, false, false, false, false, true, false, true},
        RowsCase{"AllMissing", D, D, R, D, false, true, true, true, true, false, true},
        RowsCase{"PromptWhileStillMissing", G, D, D, G, true, false, true, true, false, true, true},
        // Once both are granted there is nothing to reopen for: the prompt and the section go.
        RowsCase{"PromptClearsOnceGranted", G, G, G, G, true, false, false, false, false, false, false},
        RowsCase{"PromptStaysWhileEventPostingIsMissing", G, G, D, G, true, false, false, true, false, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The section's items over a presenter of a state the test writes, with recorded commands.
class OnboardingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        registerDashboardTypes();
        QQmlComponent component(
            &viewkit::theme::testEngine(),
            QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/Dashboard/qml/PermissionOnboardingSection.qml")));
        // The initial properties are set before creation completes, so the section's bindings do
        // not run without their presenter. The cast gives null if the QML fails to load or its
        // root is no QQuickItem, and the assertion then prints the component's errors.
        root.reset(qobject_cast<QQuickItem *>(
            component.createWithInitialProperties({{"onboarding", QVariant::fromValue<QObject *>(&onboarding)}})));
        ASSERT_TRUE(root) << component.errorString().toStdString();
        root->setWidth(342);
    }
    // Makes an operation that only notes its name. The captures belong to the lambda and not to
    // the coroutine's frame, so the stored operation has to outlive the task it returns; the body
    // never suspends.
    PermissionOnboarding::Operation record(const char *name) {
        return [this, name](std::stop_token) -> QCoro::Task<> {
            calls.push_back(name);
            co_return;
        };
    }
    // Handles the events already pending and does not wait for later ones. The tests call it
    // between a change to the state and the checks on the items that follow from it.
    static void settle() { QCoreApplication::processEvents(); }
    // Searches depth first through the visual children, which can differ from the QObject children
    // that findChild walks. The first match wins, the starting item itself is not compared, and
    // null means no match.
    QQuickItem *item(const QString &name, QQuickItem *within = nullptr) {
        for (auto *child : (within ? within : root.get())->childItems()) {
            if (child->objectName() == name) return child;
            if (auto *found = item(name, child)) return found;
        }
        return nullptr;
    }
    // A missing item is a failure of its own, so EXPECT_FALSE(shown(...)) cannot pass because of a
    // misspelt name. isVisible also depends on the ancestors: everything inside a hidden section
    // counts as not shown.
    bool shown(const char *name) {
        auto *found = item(name);
        EXPECT_TRUE(found) << name;
        return found && found->isVisible();
    }
    // Emits the signal by name instead of sending a mouse event, so neither a window nor the
    // button's geometry matters. The assertion leaves only this helper; the calling test goes on.
    void click(const char *name) {
        auto *button = item(name);
        ASSERT_TRUE(button) << name;
        QMetaObject::invokeMethod(button, "clicked");
    }

    // Declaration order matters: state is constructed before the presenter that is built from it,
    // and calls before the operations that append to it.
    host::HostAppState state;
    std::vector<std::string> calls;
    PermissionOnboarding onboarding{state,
                                    {.grantScreenRecording = record("screen"),
                                     .grantAccessibility = record("accessibility"),
                                     .requestRemoteControl = record("remote control"),
                                     .enableStartAtLogin = record("start at login"),
                                     .quitAndReopen = record("quit and reopen")}};
    // Declared last so that the item is destroyed first, while the presenter its bindings use
    // still exists.
    std::unique_ptr<QQuickItem> root;
};

TEST_F(OnboardingFixture, ShowsTheRowsInOrderAndTheirButtonsAskForTheirPermission) {
    EXPECT_FALSE(root->isVisible());
    state.readiness.set({.screenCapture = D, .accessibility = D, .launchAtLogin = D});
    state.eventPostingPermission.set(D);
    settle();
    ASSERT_TRUE(root->isVisible());
    QMetaObject::invokeMethod(item("onboardingStack"), "forceLayout");  // no window polishes it here
    // Besides the rows, the list holds the help steps and the explanation, so their places between
    // the rows are checked too.
    const char *order[] = {"screenRecordingRow", "accessibilityRow", "helpSteps", "remoteControlRow",
                           "remoteControlExplanation", "startAtLoginRow"};
    // Starting below zero lets the first item sit at y 0. After that the comparison is strict, so
    // two items at the same height fail.
    double above = -1;
    for (const auto *name : order) {
        ASSERT_TRUE(shown(name)) << name;
        // An item's own y is relative to its parent; mapping to the root makes items at different
        // depths comparable.
        const double y = item(name)->mapToItem(root.get(), QPointF()).y();
        EXPECT_GT(y, above) << name << " follows the one before";
        above = y;
    }
    // Missing permissions alone bring up neither of these: the prompt's flag and the error text
    // have not been set.
    EXPECT_FALSE(shown("restartPrompt"));
    EXPECT_FALSE(shown("onboardingError"));
    for (const auto *button : {"screenRecordingRowButton", "accessibilityRowButton", "remoteControlRowButton",
                               "startAtLoginRowButton"})
        click(button);
    settle();
    // Comparing the whole list catches a button wired to the wrong operation as well as one that
    // calls twice.
    EXPECT_EQ(calls, (std::vector<std::string>{"screen", "accessibility", "remote control", "start at login"}));
}

TEST_F(OnboardingFixture, TheRestartPromptAndTheErrorLineFollowTheState) {
    // Accessibility and event posting are both missing, which the raised flag needs for the prompt
    // to be seen.
    state.readiness.set({.screenCapture = G, .accessibility = D, .launchAtLogin = G});
    state.eventPostingPermission.set(D);
    state.showPermissionRestartPrompt.set(true);
    state.permissionRestartQuestion.set("Added Tolvan Remote and turned it on?");
    state.permissionRequestError.set(QString("Could not open Accessibility settings. Please try again."));
    settle();
    ASSERT_TRUE(shown("restartPrompt"));
    EXPECT_EQ(item("restartQuestion")->property("text").toString(), "Added Tolvan Remote and turned it on?");
    EXPECT_EQ(item("onboardingError")->property("text").toString(),
              "Could not open Accessibility settings. Please try again.");
    click("quitAndReopen");
    settle();
    EXPECT_EQ(calls, std::vector<std::string>{"quit and reopen"});

    state.permissionRequestError.set(std::nullopt);
    // The prompt flag stays raised from above, so it is the granted permissions that make the
    // prompt and the section go.
    state.readiness.set({.screenCapture = G, .accessibility = G, .launchAtLogin = G});
    state.eventPostingPermission.set(G);
    settle();
    EXPECT_FALSE(shown("onboardingError"));
    EXPECT_FALSE(root->isVisible()) << "granted: no prompt is left and the section goes";
}

// In the dashboard, between the problem banner and the session area, while it has something to show.
TEST_F(OnboardingFixture, TheDashboardShowsTheSectionWhileAPermissionIsMissing) {
    async::ManualClock clock;
    // Built over the fixture's state, so the writes below reach this panel. The panel is declared
    // after the presenters and is therefore destroyed before them.
    DashboardPresenterSet presenters(state, clock);
    QQmlComponent component(&viewkit::theme::testEngine(), DashboardPresenters::panel());
    std::unique_ptr<QQuickItem> panel(qobject_cast<QQuickItem *>(
        component.createWithInitialProperties({{"presenters", QVariant::fromValue(&presenters.all)}})));
    ASSERT_TRUE(panel) << component.errorString().toStdString();
    auto *section = panel->findChild<QQuickItem *>("permissionOnboarding");
    ASSERT_TRUE(section);
    EXPECT_FALSE(section->isVisible());
    // Start at login is the only permission missing, which is enough to show the section.
    state.readiness.set({.screenCapture = G, .accessibility = G, .launchAtLogin = D});
    state.eventPostingPermission.set(G);
    settle();
    EXPECT_TRUE(section->isVisible());
    // A visible item can still have no height, so this checks that the section really takes up
    // room in the panel.
    EXPECT_GT(section->height(), 0);
    state.readiness.set({.screenCapture = G, .accessibility = G, .launchAtLogin = G});
    settle();
    EXPECT_FALSE(section->isVisible());
}

}  // namespace
}  // namespace tolvan::dashboard
