// The deletion sheet's steps over the account model with an identity service in memory and the
// account service scripted on loopback; hosting's stop and resume are recorded.
#include "accountviews/DeleteAccountPresenter.h"

#include "account/tests/InMemoryAccountSession.h"
#include "async/OneShot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace tolvan::accountviews {
namespace {

using Step = DeleteAccountPresenter::Step;

using http::ScriptedResponse;
using identity::FakeIdentityClient;
using Op = FakeIdentityClient::Op;
namespace code = identity::code;

// Fixture that lets a test hold a deletion at the point where hosting stops. The presenter's stop
// action waits on the one-shot, while the recorded calls show which actions ran and in what order.
class DeleteAccountTest : public ::testing::Test {
protected:
    // The provider list decides which step follows the confirmation: a password account gets
    // Step::Password, an Apple one Step::Apple. Members are built before this body runs, so the
    // sheet exists before the user is signed in and has to learn the address from the model's
    // change.
    explicit DeleteAccountTest(QStringList providers = {"password"}) {
        session.identity.addUser({"uid-1", "ada@example.com", true, providers}, "secret1", true);
        session.model.applyCurrentUser();
    }
    DeleteAccountPresenter::Actions actions() {
        // The call is recorded before the wait, so a test can see that stopping began while it is
        // still pending. The captured pointer lives in the closure, not in the coroutine's frame,
        // so the closure must outlive the suspended task.
        return {.stopSession = [this](std::stop_token stop) -> QCoro::Task<> {
                    calls.push_back("stop");
                    co_await stopped.wait(stop);
                },
                .resumeSession = [this](std::stop_token) -> QCoro::Task<> {
                    calls.push_back("resume");
                    co_return;
                }};
    }
    // Presented and past the second step.
    void atPasswordStep() {
        sheet.present();
        sheet.continueToDelete();
        // A failed ASSERT in a helper returns from the helper alone; the calling test carries on.
        ASSERT_EQ(sheet.step(), Step::Password);
    }
    // Runs the sheet's pending work to its end. The tests complete the one-shot before they call
    // this, since a deletion still waiting for hosting could not finish.
    void settle() { async::runTask(sheet.idle()); }
    // A whole deletion at the password step, hosting stopping at once: with a wrong password, or
    // with the right one and the service accepting it.
    void deleteWith(bool rightPassword) {
        atPasswordStep();
        sheet.setPassword(rightPassword ? "secret1" : "wrong");
        // The reply or the failure must be in place before the press. A wrong password fails at
        // reauthentication, before the account service is asked, so no reply is queued for it.
        if (rightPassword) session.pieces.server.enqueue(ScriptedResponse::json(200, R"({"status":"completed"})"));
        else session.identity.failNext(Op::Reauthenticate, code::wrongPassword);
        // Completed ahead of the press, so the stop action passes straight through. It stays
        // completed, and a second try in the same test needs no new signal.
        stopped.complete(true);
        sheet.deleteWithPassword();
        settle();
    }
    // Counts requests that reached the scripted account service; a try that fails earlier leaves
    // it at zero.
    std::size_t deletions() const { return session.pieces.server.requests().size(); }

    account::InMemoryAccountSession session;
    async::OneShot<bool> stopped;  // completed by the test: hosting has stopped
    std::vector<std::string> calls;
    DeleteAccountPresenter sheet{session.model, actions()};
};

TEST_F(DeleteAccountTest, OpensAtTheSecondStepThenAsksForThePassword) {
    sheet.present();
    EXPECT_TRUE(sheet.presented());
    EXPECT_EQ(sheet.step(), Step::Confirm);
    EXPECT_EQ(sheet.accountText(), "ada@example.com");
    EXPECT_TRUE(sheet.controlsEnabled());
    sheet.deleteWithPassword();  // no password step yet: nothing happens
    EXPECT_TRUE(calls.empty());
    sheet.continueToDelete();
    EXPECT_EQ(sheet.step(), Step::Password);
    // An empty password keeps the button disabled, and a single character is enough to enable it;
    // whether it is right is found out during the deletion.
    EXPECT_FALSE(sheet.deleteEnabled());
    sheet.setPassword("s");
    EXPECT_TRUE(sheet.deleteEnabled());
    // A sheet made once the user is signed in knows the address too.
    EXPECT_EQ(DeleteAccountPresenter(session.model, actions()).accountText(), "ada@example.com");
}

TEST_F(DeleteAccountTest, WithoutAnAddressTheAccountIsNamedGenerally) {
    session.identity.signOut();
    // Signing out at the identity service is not enough by itself here: the model is told to take
    // over the current user, and the sheet's text follows.
    session.model.applyCurrentUser();
    EXPECT_EQ(sheet.accountText(), "Your signed-in account");
}

TEST_F(DeleteAccountTest, ASecondPressWhileHostingStopsStartsNoSecondDeletion) {
    atPasswordStep();
    sheet.setPassword("secret1");
    session.pieces.server.enqueue(ScriptedResponse::json(200, R"({"status":"completed"})"));
    sheet.deleteWithPassword();
    // Hosting has not stopped yet, so the model is not working: the sheet is locked all the same.
    EXPECT_FALSE(session.model.isWorking().value());
    EXPECT_TRUE(sheet.locked());
    EXPECT_FALSE(sheet.deleteEnabled());
    EXPECT_FALSE(sheet.controlsEnabled());
    // While the sheet is locked, a second press and a cancel have no effect, and dismiss() reports
    // its refusal by returning false.
    sheet.deleteWithPassword();
    sheet.cancel();
    EXPECT_FALSE(sheet.dismiss());
    EXPECT_TRUE(sheet.presented());
    stopped.complete(true);
    settle();
    // Two presses gave one stop and one request. Success also brings no resume.
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(deletions(), 1u);
    EXPECT_TRUE(sheet.alertPresented());
    EXPECT_FALSE(sheet.locked());
}

TEST_F(DeleteAccountTest, AFailedDeletionShowsItsErrorEmptiesThePasswordAndResumes) {
    deleteWith(false);
    // Hosting was already stopped when the password was refused, so it is resumed; the request
    // count of zero shows the refusal came first.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "resume"}));
    EXPECT_EQ(deletions(), 0u);
    EXPECT_EQ(sheet.errorText(), "Password is incorrect.");
    EXPECT_EQ(sheet.password(), "");
    EXPECT_FALSE(sheet.alertPresented());
    EXPECT_TRUE(sheet.presented());
    EXPECT_EQ(sheet.step(), Step::Password) << "the same step, to try again";
    EXPECT_TRUE(sheet.controlsEnabled());
    // Another try goes through once the service accepts it.
    sheet.setPassword("secret1");
    session.pieces.server.enqueue(ScriptedResponse::json(200, R"({"status":"completed"})"));
    sheet.deleteWithPassword();
    settle();
    EXPECT_TRUE(sheet.alertPresented());
    // The second try stops hosting again, and the list ends there because a successful deletion
    // does not resume it.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "resume", "stop"}));
}

TEST_F(DeleteAccountTest, OKAfterTheDeletionSignsOutAndCloses) {
    deleteWith(true);
    ASSERT_TRUE(sheet.alertPresented());
    EXPECT_TRUE(session.model.userID().value().has_value()) << "signed in until OK";
    // Acknowledging the alert is what signs the user out, both at the identity service and in the
    // model.
    sheet.acknowledge();
    EXPECT_FALSE(sheet.presented());
    EXPECT_FALSE(session.identity.currentUser());
    EXPECT_EQ(session.model.userID().value(), std::nullopt);
    EXPECT_EQ(calls, std::vector<std::string>{"stop"}) << "nothing resumed for a deleted account";
}

TEST_F(DeleteAccountTest, AFailedSignOutAfterTheDeletionIsShownAndTheSheetCloses) {
    deleteWith(true);
    // Armed after the deletion has finished, so the failure hits the sign-out made by
    // acknowledge(). The error is then read from the model, as the sheet has closed.
    session.identity.failNext(Op::SignOut, code::keychainError);
    sheet.acknowledge();
    EXPECT_FALSE(sheet.presented());
    EXPECT_TRUE(session.model.errorMessage().value().has_value());
}

TEST_F(DeleteAccountTest, CancelClearsTheAccountsMessagesAndClosesAndTheNextOpeningStartsAfresh) {
    deleteWith(false);
    ASSERT_EQ(sheet.errorText(), "Password is incorrect.");
    // The sheet is at the password step with an error showing, so the reopening below proves that
    // both the step and the messages are reset.
    sheet.cancel();
    EXPECT_FALSE(sheet.presented());
    EXPECT_EQ(session.model.errorMessage().value(), std::nullopt);
    EXPECT_EQ(session.model.noticeMessage().value(), std::nullopt);
    sheet.present();
    EXPECT_EQ(sheet.step(), Step::Confirm);
    EXPECT_EQ(sheet.password(), "");
}

class AppleDeleteAccountTest : public DeleteAccountTest {
protected:
    // Changes just the provider; the user, the address and the recorded actions are those of the
    // base fixture.
    AppleDeleteAccountTest() : DeleteAccountTest({"apple.com"}) {}
};

TEST_F(AppleDeleteAccountTest, AnAppleAccountConfirmsWithAppleAndACancelledAuthorisationResumes) {
    sheet.present();
    sheet.continueToDelete();
    EXPECT_EQ(sheet.step(), Step::Apple);
    stopped.complete(true);
    sheet.deleteWithApple();
    // The authorisation starts some way into the task, after hosting has stopped, so the test
    // waits until it is running before closing it.
    async::runUntil([&] { return session.pieces.webAuth.running(); });
    session.model.closeWebAuthSession();  // as the user closes it
    settle();
    // A cancelled authorisation comes after the stop, so hosting must be resumed just as after an
    // error.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "resume"}));
    EXPECT_EQ(sheet.errorText(), "") << "a cancelled authorisation says nothing";
    EXPECT_EQ(sheet.step(), Step::Apple);
    EXPECT_EQ(deletions(), 0u);
}

}  // namespace
}  // namespace tolvan::accountviews
