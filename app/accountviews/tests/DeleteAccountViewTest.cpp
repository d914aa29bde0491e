/*
 * Loads the deletion sheet's QML over a real presenter and follows one deletion from the
 * confirmation to the final alert. The presenter is driven directly, and the items are read by
 * object name for visibility, text and enabled state. The stop action waits on a one-shot, which
 * gives the test a moment to look at the busy state before letting the deletion finish. The user
 * must be signed in and the reply queued before the press.
 */
#include "account/tests/InMemoryAccountSession.h"
#include "accountviews/AccountViewTypes.h"
#include "accountviews/DeleteAccountPresenter.h"
#include "async/OneShot.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>

namespace tolvan::accountviews {
namespace {

using http::ScriptedResponse;

// The sheet's items follow its presenter through a deletion, checked on the items.
class DeleteAccountViewTest : public testing::Test {
protected:
    void SetUp() override {
        session.identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, "secret1", true);
        session.model.applyCurrentUser();
        registerAccountViewTypes();
        QQmlComponent component(&viewkit::theme::testEngine(),
                                QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/AccountViews/qml/DeleteAccountView.qml")));
        // The presenter is handed over at creation, so the bindings have it from their first
        // evaluation.
        root.reset(qobject_cast<QQuickItem *>(
            component.createWithInitialProperties({{"sheet", QVariant::fromValue<QObject *>(&sheet)}})));
        ASSERT_TRUE(root) << component.errorString().toStdString();
        // Presented after the items exist, so what the test sees has come through change
        // notifications from the presenter.
        sheet.present();
    }
    QQuickItem *item(const char *name) {
        auto *found = root->findChild<QQuickItem *>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    bool shown(const char *name) { return item(name)->isVisible(); }
    QString text(const char *name) { return item(name)->property("text").toString(); }

    account::InMemoryAccountSession session;
    async::OneShot<bool> stopped;
    DeleteAccountPresenter sheet{session.model,
                                 {.stopSession = [this](std::stop_token stop) -> QCoro::Task<> {
                                      // Keeps the deletion pending until the test completes the
                                      // one-shot. The resume action is left empty, as the test
                                      // here follows a deletion that succeeds.
                                      co_await stopped.wait(stop);
                                  },
                                  .resumeSession = {}}};
    // Declared after the sheet so that it is destroyed first; the items' bindings refer to the
    // presenter.
    std::unique_ptr<QQuickItem> root;
};

TEST_F(DeleteAccountViewTest, FromTheSecondStepToTheAlert) {
    EXPECT_EQ(text("title"), "Delete Account");
    EXPECT_EQ(text("account"), "ada@example.com");
    EXPECT_TRUE(shown("continueToDelete"));
    EXPECT_FALSE(shown("passwordStep"));
    EXPECT_FALSE(shown("appleStep"));
    EXPECT_FALSE(shown("loadingOverlay"));
    EXPECT_FALSE(shown("alert"));

    sheet.continueToDelete();
    EXPECT_FALSE(shown("continueToDelete"));
    EXPECT_TRUE(shown("passwordStep"));
    EXPECT_EQ(item("passwordField")->property("echoMode").toInt(), 2) << "TextInput.Password";
    // The button follows the password: disabled while it is empty, enabled once it has text.
    EXPECT_FALSE(item("permanentlyDelete")->isEnabled());
    sheet.setPassword("secret1");
    EXPECT_TRUE(item("permanentlyDelete")->isEnabled());

    session.pieces.server.enqueue(ScriptedResponse::json(200, R"({"status":"completed"})"));
    sheet.deleteWithPassword();
    // Checked before hosting has stopped: the overlay and the disabled buttons depend on the
    // press, not on the request being under way.
    EXPECT_TRUE(shown("loadingOverlay")) << "from the press on";
    EXPECT_FALSE(item("cancel")->isEnabled());
    EXPECT_FALSE(item("permanentlyDelete")->isEnabled());
    stopped.complete(true);
    // Runs the deletion to its end, after which the overlay has given way to the alert.
    async::runTask(sheet.idle());
    EXPECT_FALSE(shown("loadingOverlay"));
    EXPECT_TRUE(shown("alert"));
    EXPECT_EQ(text("alertTitle"), "Account deleted");
    EXPECT_EQ(text("passwordField"), "") << "the password goes after the request";
}

}  // namespace
}  // namespace tolvan::accountviews
