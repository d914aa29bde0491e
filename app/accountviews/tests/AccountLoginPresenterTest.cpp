/*
 * Checks the sign-in panel at two levels. The first two tests run tables through free rule
 * functions, which take plain input and account state and need no presenter. The fixture tests
 * then drive a presenter and its account model over a fake identity client, and compare the
 * panel's texts and screens, the model's state and the client's call counts. Work started by a
 * submit or an activation is settled before its results are read.
 */
#include "accountviews/AccountLoginPresenter.h"
#include "viewkit/theme/BrandTheme.h"

#include "account/tests/InMemoryAccountSession.h"

#include <gtest/gtest.h>

#include <memory>

namespace tolvan::accountviews {
namespace {

using Screen = AccountLoginPresenter::Screen;

using account::EmailVerificationStatus;
using identity::FakeIdentityClient;
using Op = FakeIdentityClient::Op;
const auto waiting = EmailVerificationStatus::waiting;
const auto verified = EmailVerificationStatus::verified;

// canSubmit() judges the address and the password length alone, while submitEnabled() adds the
// model's working state and the sign-up confirmation. That is why some rows expect true for the
// first and false for the second.
TEST(AccountLoginRulesTest, SubmitNeedsAValidAddressSixCharactersAndAMatchingConfirmation) {
    const struct {
        const char *what;
        LoginMode mode;
        QString email, password, confirmation;
        bool working;
        bool canSubmit, enabled, mismatch;
    } cases[] = {
        {"spaces and capitals around a valid address", LoginMode::signIn, " \n Ada@Example.COM\t", "secret", "", false,
         true, true, false},
        {"five characters", LoginMode::signIn, "ada@example.com", "12345", "", false, false, false, false},
        {"six characters, spaces count", LoginMode::signIn, "ada@example.com", "  12 4", "", false, true, true, false},
        // Five letters with combining accents are five characters, though ten code units.
        {"combining marks count once", LoginMode::signIn, "ada@example.com", QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301e\u0301"),
         "", false, false, false, false},
        {"no address", LoginMode::signIn, "ada", "secret1", "", false, false, false, false},
        {"model working", LoginMode::signIn, "ada@example.com", "secret1", "", true, true, false, false},
        {"sign-up, empty confirmation", LoginMode::signUp, "ada@example.com", "secret1", "", false, true, false, false},
        {"sign-up, other confirmation", LoginMode::signUp, "ada@example.com", "secret1", "secret2", false, true, false,
         true},
        {"sign-up, equal confirmation", LoginMode::signUp, "ada@example.com", "secret1", "secret1", false, true, true,
         false},
        {"sign-up, the comparison is exact", LoginMode::signUp, "ada@example.com", "secret1", "Secret1", false, true,
         false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoginInput input;
        input.mode = c.mode;
        input.email = c.email;
        input.password = c.password;
        input.confirmedPassword = c.confirmation;
        LoginAccountState account;
        account.isWorking = c.working;
        EXPECT_EQ(canSubmit(input), c.canSubmit);
        EXPECT_EQ(submitEnabled(input, account), c.enabled);
        // An empty confirmation is no mismatch, so the warning does not show before the user
        // starts on that field; submitEnabled() still refuses it.
        EXPECT_EQ(passwordsDoNotMatch(input), c.mismatch);
    }
    EXPECT_EQ(normalizedEmail(" \n Ada@Example.COM\t"), "ada@example.com");
}

// Two message lines are compared per row: the form's, where a sign-up mismatch comes before the
// error and the error before the notice, and the card's, which ignores the mismatch. With "other"
// typed against "secret1" and the error "Wrong.", the form says "Passwords do not match." and the
// card says "Wrong.".
TEST(AccountLoginRulesTest, ScreenAndMessageLines) {
    const std::optional<QString> none;
    const struct {
        const char *what;
        LoginMode mode;
        QString confirmation;  // the password is "secret1"
        std::optional<QString> error, notice, verificationEmail;
        std::optional<EmailVerificationStatus> status;
        Screen screen;
        QString formText;
        bool formError;
        QString cardText;
        bool cardError;
        QString body;
    } cases[] = {
        {"nothing to show", LoginMode::signIn, "", none, none, none, std::nullopt, Screen::SignIn, "", false, "", false,
         "Check your email and open the verification link before signing in."},
        {"a notice", LoginMode::signIn, "", none, QString("Sent."), none, std::nullopt, Screen::SignIn, "Sent.", false,
         "Sent.", false, "Check your email and open the verification link before signing in."},
        {"the error wins over the notice", LoginMode::welcome, "", QString("Wrong."), QString("Sent."), none,
         std::nullopt, Screen::Welcome, "Wrong.", true, "Wrong.", true,
         "Check your email and open the verification link before signing in."},
        {"a mismatch wins in sign-up", LoginMode::signUp, "other", QString("Wrong."), none, none, std::nullopt,
         Screen::SignUp, "Passwords do not match.", true, "Wrong.", true,
         "Check your email and open the verification link before signing in."},
        {"a mismatch says nothing in sign-in", LoginMode::signIn, "other", none, QString("Sent."), none, std::nullopt,
         Screen::SignIn, "Sent.", false, "Sent.", false,
         "Check your email and open the verification link before signing in."},
        {"a pending verification covers the form", LoginMode::signUp, "", none, QString("Sent."),
         QString("ada@example.com"), waiting, Screen::Verification, "Sent.", false, "Sent.", false,
         "Check ada@example.com and open the verification link before signing in."},
        {"verified covers the welcome screen", LoginMode::welcome, "", none, none, QString("ada@example.com"), verified,
         Screen::Verification, "", false, "", false,
         "Your email has been verified. Sign in to continue to Tolvan Remote."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoginInput input;
        input.mode = c.mode;
        input.password = "secret1";
        input.confirmedPassword = c.confirmation;
        // Filled by position, so the values must keep the order of the struct's fields; the
        // leading false means the model is idle.
        const LoginAccountState account{false, c.error, c.notice, c.verificationEmail, c.status};
        // A verification status overrides the mode: the waiting and verified rows expect the card
        // although their modes are sign-up and welcome.
        EXPECT_EQ(loginScreen(input, account), c.screen);
        EXPECT_EQ(formMessage(input, account).text, c.formText);
        EXPECT_EQ(formMessage(input, account).isError, c.formError);
        EXPECT_EQ(verificationMessage(account).text, c.cardText);
        EXPECT_EQ(verificationMessage(account).isError, c.cardError);
        EXPECT_EQ(verificationBody(account), c.body);
    }
}

// Gives each test a fresh in-memory account and a presenter on its model. The session is declared
// first, so it is built before the references and the panel that use it and destroyed after them.
class AccountLoginPresenterTest : public testing::Test {
protected:
    account::InMemoryAccountSession session;
    FakeIdentityClient &identity = session.identity;
    account::AccountSessionModel &model = session.model;
    AccountLoginPresenter panel{model, "Tolvan Remote"};

    void settle() { session.settle(); }
    void type(const QString &email, const QString &password, const QString &confirmation = {}) {
        panel.setEmail(email);
        panel.setPassword(password);
        panel.setConfirmedPassword(confirmation);
    }
};

// One form serves both modes, so its title, subtitle, link and top padding must all change
// together when switchForm() goes from sign-up to sign-in.
TEST_F(AccountLoginPresenterTest, WelcomeTexts) {
    EXPECT_EQ(panel.screen(), Screen::Welcome);
    EXPECT_EQ(panel.welcomeTitle(), "Welcome to\nTolvan Remote");
    panel.welcomeSignUp();
    EXPECT_EQ(panel.formTitle(), "Create account");
    EXPECT_EQ(panel.formSubtitle(), "Use this account on your Mac, iPhone, and iPad.");
    EXPECT_EQ(panel.linkTitle(), "Already have an account? Sign in");
    EXPECT_EQ(panel.fieldsTopPadding(), 12);
    panel.switchForm();
    EXPECT_EQ(panel.formTitle(), "Sign in");
    EXPECT_EQ(panel.formSubtitle(), "Enter the account you use on your other devices.");
    EXPECT_EQ(panel.linkTitle(), "Don't have an account? Sign up");
    EXPECT_EQ(panel.fieldsTopPadding(), 18);
}

// Walks one panel from the welcome screen through both forms and back, each row starting where the
// row before ended. toggleBoth is the only action that unmasks, and both times the next action,
// switchForm or close, must mask again.
TEST_F(AccountLoginPresenterTest, TransitionsKeepTheTypedTextsAndMaskOnFormChanges) {
    enum Action { welcomeSignIn, welcomeSignUp, switchForm, close, toggleBoth };
    const struct {
        Action action;
        Screen screen;
        bool masked;
    } steps[] = {
        {welcomeSignIn, Screen::SignIn, true}, {toggleBoth, Screen::SignIn, false},
        {switchForm, Screen::SignUp, true},    {toggleBoth, Screen::SignUp, false},
        {close, Screen::Welcome, true},        {welcomeSignUp, Screen::SignUp, true},
        {switchForm, Screen::SignIn, true},    {close, Screen::Welcome, true},
    };
    // The confirmation differs from the password so that the checks below would notice the two
    // fields being swapped.
    type("ada@example.com", "secret1", "secret2");
    for (const auto &step : steps) {
        SCOPED_TRACE(std::to_string(static_cast<int>(step.screen)) + " after action " + std::to_string(step.action));
        // A model message from before the action.
        model.signIn("not an address", "x");
        // The message is expected at once, without settle(). A fresh one per row keeps the check
        // on clearing from passing on a message that was already gone.
        ASSERT_TRUE(model.errorMessage().value());
        switch (step.action) {
        case welcomeSignIn: panel.welcomeSignIn(); break;
        case welcomeSignUp: panel.welcomeSignUp(); break;
        case switchForm: panel.switchForm(); break;
        case close: panel.close(); break;
        case toggleBoth:
            panel.togglePasswordVisible();
            panel.toggleConfirmedPasswordVisible();
            break;
        }
        EXPECT_EQ(panel.screen(), step.screen);
        EXPECT_EQ(panel.isPasswordVisible(), !step.masked);
        EXPECT_EQ(panel.isConfirmedPasswordVisible(), !step.masked);
        EXPECT_EQ(panel.passwordEyeSymbol(), step.masked ? "eye" : "eye.slash");
        EXPECT_EQ(panel.confirmationEyeLabel(), step.masked ? "Show Confirm password" : "Hide Confirm password");
        // Entering a form from the welcome screen keeps the message; changing or closing one clears it.
        const bool cleared = step.action == switchForm || step.action == close;
        EXPECT_EQ(model.errorMessage().value().has_value(), !cleared);
        EXPECT_EQ(panel.welcomeError().isEmpty(), cleared);
        EXPECT_EQ(panel.email(), "ada@example.com");
        EXPECT_EQ(panel.password(), "secret1");
        EXPECT_EQ(panel.confirmedPassword(), "secret2");
    }
}

// The stored password begins with a space, so trimming it as the address is trimmed would make the
// sign-in fail.
TEST_F(AccountLoginPresenterTest, SubmitSendsTheNormalisedAddressAndThePasswordAsTyped) {
    identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, " secret1");
    panel.welcomeSignIn();
    type(" Ada@Example.com\n", " secret");
    // Seven characters with the space are enough to enable the button, although this is not yet
    // the stored password: the rule looks at length, not at correctness.
    EXPECT_TRUE(panel.submitEnabled());
    panel.setPassword(" secret1");
    panel.submit();
    settle();
    EXPECT_EQ(identity.signInEmails(), std::vector<QString>{"ada@example.com"});
    EXPECT_EQ(model.userID().value(), "uid-1");
    // Signed in: the panel goes away and starts empty when shown again.
    EXPECT_EQ(panel.screen(), Screen::Welcome);
    EXPECT_TRUE(panel.email().isEmpty());
    EXPECT_TRUE(panel.password().isEmpty());
}

// Calls submit() directly, past the disabled button, so the presenter itself has to refuse.
TEST_F(AccountLoginPresenterTest, ADisabledSubmitCallsNothing) {
    panel.welcomeSignUp();
    type("ada@example.com", "secret1", "secret9");
    EXPECT_EQ(panel.messageText(), "Passwords do not match.");
    EXPECT_TRUE(panel.messageIsError());
    EXPECT_EQ(panel.messageColour(), viewkit::theme::BrandTheme::brandRed());
    panel.submit();
    settle();
    EXPECT_EQ(identity.calls(Op::CreateUser), 0);
}

// Follows one account from sign-up over the waiting card to the verified card and on to the
// sign-in form. Only the address survives the last step; both passwords are emptied.
TEST_F(AccountLoginPresenterTest, SignUpWaitsOnTheCardThenGoToSignInFillsTheAddress) {
    panel.welcomeSignUp();
    type("ada@example.com", "secret1", "secret1");
    // Unmasks the password so that the last check can tell whether it was masked again.
    panel.togglePasswordVisible();
    panel.submit();
    settle();
    EXPECT_EQ(panel.screen(), Screen::Verification);
    EXPECT_EQ(panel.verificationTitle(), "Check your email");
    EXPECT_EQ(panel.verificationBody(), "Check ada@example.com and open the verification link before signing in.");
    EXPECT_TRUE(panel.resendVisible());
    EXPECT_EQ(panel.verificationMessage(), "Verification email sent.");
    EXPECT_FALSE(panel.verificationMessageIsError());
    EXPECT_TRUE(panel.showsVerificationMessage());
    EXPECT_EQ(panel.verificationMessageColour(), viewkit::theme::BrandTheme::secondaryText());
    EXPECT_TRUE(panel.showsVerification());
    EXPECT_FALSE(panel.showsForm());

    // Back in the application after following the link: the card shows the address verified.
    identity.verifyAtService("ada@example.com");
    // Going inactive first is needed, as only a change to active refreshes the verification.
    panel.setSceneActive(false);
    panel.setSceneActive(true);
    settle();
    EXPECT_EQ(panel.verificationTitle(), "Email verified");
    EXPECT_FALSE(panel.resendVisible());

    panel.goToSignIn();
    EXPECT_EQ(panel.screen(), Screen::SignIn);
    EXPECT_EQ(panel.email(), "ada@example.com");
    EXPECT_TRUE(panel.password().isEmpty());
    EXPECT_TRUE(panel.confirmedPassword().isEmpty());
    EXPECT_FALSE(panel.isPasswordVisible());
}

// The third user field is false here, so the right password still leads to the card. It shows an
// error, whereas the card after a sign-up shows a notice.
TEST_F(AccountLoginPresenterTest, AnUnverifiedSignInShowsTheCardWithTheError) {
    identity.addUser({"uid-1", "ada@example.com", false, {"password"}}, "secret1");
    panel.welcomeSignIn();
    type("ada@example.com", "secret1");
    panel.submit();
    settle();
    EXPECT_EQ(panel.screen(), Screen::Verification);
    EXPECT_EQ(panel.verificationMessage(), "Verify your email before signing in.");
    EXPECT_TRUE(panel.verificationMessageIsError());
}

// Counts Reload calls around each change of phase. With nothing pending, going inactive and back
// adds none; with a pending sign-up, only the change to active adds one.
TEST_F(AccountLoginPresenterTest, ActivationRefreshesOnlyAPendingVerification) {
    const int before = identity.calls(Op::Reload);
    panel.setSceneActive(false);
    panel.setSceneActive(true);
    settle();
    EXPECT_EQ(identity.calls(Op::Reload), before);

    panel.welcomeSignUp();
    type("ada@example.com", "secret1", "secret1");
    panel.submit();
    settle();
    // A new baseline after the sign-up leaves out any reloads the sign-up itself made.
    const int pending = identity.calls(Op::Reload);
    panel.setSceneActive(true);  // no change of phase
    settle();
    EXPECT_EQ(identity.calls(Op::Reload), pending);
    panel.setSceneActive(false);
    settle();
    EXPECT_EQ(identity.calls(Op::Reload), pending);
    panel.setSceneActive(true);
    settle();
    EXPECT_EQ(identity.calls(Op::Reload), pending + 1);
}

}  // namespace
}  // namespace tolvan::accountviews
