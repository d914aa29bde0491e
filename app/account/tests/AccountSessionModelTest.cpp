/*
 * Drives AccountSessionModel through sign-up, email verification, sign-in and sign-out against a
 * fake identity client, and checks its observable values, the stored flags and the texts shown.
 * Account calls may finish later, so tests call settle before they read the outcome; refusals made
 * at once need no settle. Rebuilding the model over the same fakes plays an application restart,
 * since a pending verification is kept in the defaults. The tables at the end check the address
 * rule and the failure texts through static functions, without a model.
 */
#include "AccountModelPlatform.h"
#include "account/AccountDeletionError.h"
#include "account/AccountSessionModel.h"
#include "async/testing/RunTask.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "identity/testing/FakeIdentityClient.h"

#include <gtest/gtest.h>

#include <memory>

namespace tolvan::account {
namespace {

using identity::FakeIdentityClient;
using Op = FakeIdentityClient::Op;
namespace code = identity::code;
const QString kContinue = QStringLiteral("https://web.example/?status=verification-complete");

// The fakes are declared before the model because it is built on them and must be destroyed first.
class AccountSessionModelTest : public testing::Test {
protected:
    FakeIdentityClient identity;
    defaults::InMemoryDefaults defaults;
    AccountModelPlatform pieces;
    std::unique_ptr<AccountSessionModel> model =
        std::make_unique<AccountSessionModel>(identity, defaults, kContinue, pieces.platform());

    // The old model is destroyed before the new one is made. Assigning directly would build the
    // second while the first still existed, with both working on the same identity client and
    // defaults.
    void restart() {
        model.reset();
        model = std::make_unique<AccountSessionModel>(identity, defaults, kContinue, pieces.platform());
    }
    // Waits until the model has no work left, so that results can be read.
    void settle() { async::runTask(model->idle()); }
    std::optional<QString> error() const { return model->errorMessage().value(); }
    std::optional<EmailVerificationStatus> status() const { return model->verificationStatus().value(); }
};

// Signing up creates a user at the identity client, yet the model shows no user id until the
// address is verified. The address arrives there without its outer blanks and in lower case.
TEST_F(AccountSessionModelTest, SignUpSendsTheTrimmedAddressAndWaitsForVerification) {
    std::vector<bool> workingSeen;
    const auto subscription = model->isWorking().observe([&](bool next) { workingSeen.push_back(next); });
    model->signUp("  Ada@Example.com \n", "secret1");
    settle();

    ASSERT_EQ(identity.calls(Op::CreateUser), 1);
    EXPECT_EQ(identity.currentUser()->email, "ada@example.com");
    ASSERT_EQ(identity.sentVerifications().size(), 1u);
    EXPECT_EQ(identity.sentVerifications()[0].continueUrl, kContinue);
    EXPECT_FALSE(identity.sentVerifications()[0].handleCodeInApp);
    EXPECT_EQ(model->noticeMessage().value(), "Verification email sent.");
    EXPECT_EQ(status(), EmailVerificationStatus::waiting);
    EXPECT_EQ(model->verificationEmail().value(), "ada@example.com");
    EXPECT_EQ(model->userID().value(), std::nullopt);
    // The keys are spelled out because they must stay the same between runs; with another name a
    // restarted application would not find its pending verification.
    EXPECT_EQ(defaults.string("tolvanRemote.pendingVerificationEmail"), "ada@example.com");
    EXPECT_EQ(defaults.boolean("tolvanRemote.pendingVerificationCompleted"), false);
    // Observing does not report the current value, or the list would begin with false. Working
    // stays true across both steps, creating the user and sending the mail, and changes back once.
    EXPECT_EQ(workingSeen, (std::vector<bool>{true, false}));
}

TEST_F(AccountSessionModelTest, SignInSendsTheTrimmedAddress) {
    identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, "secret1");
    model->signIn(" ada@example.com\t", "secret1");
    settle();
    EXPECT_EQ(identity.signInEmails(), std::vector<QString>{"ada@example.com"});
    EXPECT_EQ(model->userID().value(), "uid-1");
    EXPECT_EQ(model->email().value(), "ada@example.com");
}

// There is no settle here: the refusal is made inside the call, so the error is set and working is
// false as soon as it returns. The address a@b fails because its domain has a single label.
TEST_F(AccountSessionModelTest, AnInvalidAddressIsRefusedWithoutCallingTheService) {
    model->signUp("not an address", "secret1");
    model->signIn("a@b", "secret1");
    EXPECT_EQ(error(), "Enter a valid email address.");
    EXPECT_FALSE(model->isWorking().value());
    EXPECT_EQ(identity.calls(Op::CreateUser) + identity.calls(Op::SignIn), 0);
}

TEST_F(AccountSessionModelTest, AFailedVerificationMailLeavesTheNewUserWaiting) {
    // Only the mail step is made to fail, so the user has already been created by then and the
    // verification stays pending.
    identity.failNext(Op::SendVerification, code::invalidSender);
    model->signUp("ada@example.com", "secret1");
    settle();
    EXPECT_EQ(error(), "We could not send the verification email. Please try again later.");
    EXPECT_EQ(status(), EmailVerificationStatus::waiting);
    EXPECT_EQ(model->userID().value(), std::nullopt);
    EXPECT_TRUE(identity.currentUser()) << "the created user stays signed in at the identity client";
    EXPECT_FALSE(model->isWorking().value());
}

TEST_F(AccountSessionModelTest, AnUnverifiedAddressCannotSignIn) {
    identity.addUser({"uid-1", "ada@example.com", false, {"password"}}, "secret1");
    model->signIn("ada@example.com", "secret1");
    settle();
    // The user is reloaded once during sign-in, so the verified flag is judged on what the service
    // holds now.
    EXPECT_EQ(identity.calls(Op::Reload), 1);
    EXPECT_EQ(error(), "Verify your email before signing in.");
    EXPECT_EQ(status(), EmailVerificationStatus::waiting);
    EXPECT_EQ(model->userID().value(), std::nullopt);
}

// Goes through two restarts: one while the verification is pending and one after it is complete
// but before the user has signed in again.
TEST_F(AccountSessionModelTest, TheVerificationFlowSurvivesARestart) {
    model->signUp("ada@example.com", "secret1");
    settle();
    restart();
    EXPECT_EQ(status(), EmailVerificationStatus::waiting);
    EXPECT_EQ(model->verificationEmail().value(), "ada@example.com");

    model->refreshVerificationStatus();
    settle();
    EXPECT_EQ(status(), EmailVerificationStatus::waiting) << "not followed yet";

    // Changes the state at the service, as following the link would. The model learns of it
    // through the next refresh.
    identity.verifyAtService("ada@example.com");
    model->refreshVerificationStatus();
    settle();
    EXPECT_EQ(status(), EmailVerificationStatus::verified);
    EXPECT_FALSE(identity.currentUser()) << "the user must sign in again";
    EXPECT_EQ(defaults.boolean("tolvanRemote.pendingVerificationCompleted"), true);

    // Nobody is signed in now, so the verified status after this restart can come only from the
    // stored flag.
    restart();
    EXPECT_EQ(status(), EmailVerificationStatus::verified);
    model->signIn("ada@example.com", "secret1");
    settle();
    EXPECT_EQ(model->userID().value(), identity.currentUser()->uid);
    EXPECT_EQ(status(), std::nullopt);
    // A completed sign-in ends the flow, so the stored address must go or the next start would
    // show the old status again.
    EXPECT_FALSE(defaults.contains("tolvanRemote.pendingVerificationEmail"));
}

// Plays a start where the link was followed while the application was closed.
TEST_F(AccountSessionModelTest, AVerifiedUserKeptSignedInDuringAPendingVerificationMustSignInAgain) {
    defaults.setString("tolvanRemote.pendingVerificationEmail", "ada@example.com");
    defaults.setBoolean("tolvanRemote.pendingVerificationCompleted", false);
    identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, "secret1", true);
    // The fixture's model was built before these values were set, so a new one is needed to read
    // them. There is no settle afterwards: the constructor itself finds the verified user, marks
    // the flow as verified and signs the user out.
    restart();
    EXPECT_EQ(status(), EmailVerificationStatus::verified);
    EXPECT_EQ(model->userID().value(), std::nullopt);
    EXPECT_FALSE(identity.currentUser());
}

TEST_F(AccountSessionModelTest, ResendGoesOnlyToTheAddressThatIsPending) {
    model->signUp("ada@example.com", "secret1");
    settle();
    identity.addUser({"uid-9", "grace@example.com", false, {"password"}}, "secret1", true);
    model->resendVerification();
    EXPECT_EQ(error(), "Go to sign in to request a new verification link.");
    EXPECT_EQ(identity.sentVerifications().size(), 1u);

    // Signing in as the unverified Ada makes her the current user again without sending a mail, so
    // the resend brings the total to two and not three.
    model->signIn("ada@example.com", "secret1");
    settle();
    model->resendVerification();
    settle();
    EXPECT_EQ(model->noticeMessage().value(), "A new verification link was sent to ada@example.com.");
    EXPECT_EQ(identity.sentVerifications().size(), 2u);
}

TEST_F(AccountSessionModelTest, SignOutReturnsThePendingAddressAndForgetsIt) {
    EXPECT_EQ(model->signOut(), "");
    model->signUp("ada@example.com", "secret1");
    settle();
    // Signing out also abandons a pending verification: the address is returned to the caller, and
    // the status and both stored keys are cleared.
    EXPECT_EQ(model->signOut(), "ada@example.com");
    EXPECT_EQ(status(), std::nullopt);
    EXPECT_FALSE(defaults.contains("tolvanRemote.pendingVerificationEmail"));
    EXPECT_FALSE(defaults.contains("tolvanRemote.pendingVerificationCompleted"));
}

// The observer runs before the property takes its new value, so reading the property inside it
// gives the old one and the argument gives the new one.
TEST_F(AccountSessionModelTest, ObserversSeeTheOldValueWhenTold) {
    identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, "secret1");
    // Starts with a marker that the model never holds, so an observer that was not called cannot
    // pass for one that read an empty value.
    std::optional<QString> before = QStringLiteral("unset"), after;
    const auto subscription = model->userID().observe([&](const auto &next) {
        before = model->userID().value();
        after = next;
    });
    model->signIn("ada@example.com", "secret1");
    settle();
    EXPECT_EQ(before, std::nullopt);
    EXPECT_EQ(after, "uid-1");
}

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
struct EmailCase {
    const char *name;
    QString text;
    bool valid;
};
class EmailSyntax : public testing::TestWithParam<EmailCase> {};
TEST_P(EmailSyntax, FollowsTheRule) { EXPECT_EQ(AccountSessionModel::isValidEmail(GetParam().text), GetParam().valid); }

const QString kLabel63 = QString(63, 'd');
// Length254 is 64 + 1 + 63 + 1 + 63 + 1 + 61 characters, and Length255 has one more in the last
// label. Local part and labels stay within their own limits of 64 and 63 in both, so the total
// length alone decides. Outer blanks are allowed, as the validity check ignores them, but a blank
// inside the address is not.
INSTANTIATE_TEST_SUITE_P(
    Rule, EmailSyntax,
    testing::Values(
        EmailCase{"Plain", "ada@example.com", true},
        EmailCase{"MixedCaseAndSpaces", "  Ada.Lovelace@Example.COM\n", true},
        EmailCase{"Plus", "ada+remote@example.com", true},
        EmailCase{"Length254", QString(64, 'a') + "@" + kLabel63 + "." + kLabel63 + "." + QString(61, 'c'), true},
        EmailCase{"Length255", QString(64, 'a') + "@" + kLabel63 + "." + kLabel63 + "." + QString(62, 'c'), false},
        EmailCase{"Local64", QString(64, 'a') + "@example.com", true},
        EmailCase{"Local65", QString(65, 'a') + "@example.com", false},
        EmailCase{"Label63", "a@" + kLabel63 + ".com", true},
        EmailCase{"Label64", "a@" + kLabel63 + "d.com", false},
        EmailCase{"NonAscii", QString::fromUtf8("jos\u00e9@example.com"), false},
        EmailCase{"SingleLabel", "ada@localhost", false},
        EmailCase{"EmptyLabel", "ada@example..com", false},
        EmailCase{"LabelStartsWithHyphen", "ada@-example.com", false},
        EmailCase{"LabelEndsWithHyphen", "ada@example-.com", false},
        EmailCase{"LocalStartsWithDot", ".ada@example.com", false},
        EmailCase{"LocalEndsWithDot", "ada.@example.com", false},
        EmailCase{"LocalDoubleDot", "a..da@example.com", false},
        EmailCase{"TwoAts", "ada@b@example.com", false},
        EmailCase{"NoAt", "ada.example.com", false},
        EmailCase{"InnerSpace", "a da@example.com", false}),
    [](const auto &i) { return std::string(i.param.name); });

struct FailureTextCase {
    int code;
    const char *text;
};
class FailureText : public testing::TestWithParam<FailureTextCase> {};
// The error carries the message x, so the expected text can come only from the code.
TEST_P(FailureText, MapsTheIdentityCode) {
    EXPECT_EQ(AccountSessionModel::authFailureMessage(identity::IdentityError(GetParam().code, "x")),
              QString::fromUtf8(GetParam().text));
}
// Codes 17004, 17009 and 17011 share one text, so the user is not told which of them occurred.
// Code 17012 gets the same general text as an unknown exception. The code is also the test's name,
// so each may appear once.
INSTANTIATE_TEST_SUITE_P(
    Codes, FailureText,
    testing::Values(FailureTextCase{17004, "Email or password is incorrect."},
                    FailureTextCase{17005, "This account has been disabled."},
                    FailureTextCase{17006, "Email sign in is unavailable right now."},
                    FailureTextCase{17007, "An account already exists for this email. Sign in instead."},
                    FailureTextCase{17008, "Enter a valid email address."},
                    FailureTextCase{17009, "Email or password is incorrect."},
                    FailureTextCase{17010, "Too many attempts. Please wait and try again."},
                    FailureTextCase{17011, "Email or password is incorrect."},
                    FailureTextCase{17012, "Something went wrong. Please try again."},
                    FailureTextCase{17020, "Check your internet connection and try again."},
                    FailureTextCase{17026, "Use a stronger password with at least 6 characters."},
                    FailureTextCase{17031, "We could not send the verification email. Please try again later."},
                    FailureTextCase{17032, "We could not send the verification email. Please try again later."},
                    FailureTextCase{17033, "Enter a valid email address."}),
    [](const auto &i) { return std::to_string(i.param.code); });

// An AccountDeletionError brings a text meant for the user, which is shown as it is. The text of
// any other exception, here disk, is replaced by the general one.
TEST(FailureTextOutsideTheDomain, UsesTheOwnOrTheGenericText) {
    EXPECT_EQ(AccountSessionModel::authFailureMessage(AccountDeletionError("Could not start Apple sign in.")),
              "Could not start Apple sign in.");
    EXPECT_EQ(AccountSessionModel::authFailureMessage(std::runtime_error("disk")),
              "Something went wrong. Please try again.");
}

}  // namespace
}  // namespace tolvan::account
