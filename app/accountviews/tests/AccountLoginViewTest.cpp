/*
 * Builds the login panel from an inline QML snippet and checks that its items mirror the
 * presenter. Each test drives the presenter directly, then reads visibility, text, echo mode or
 * the enabled flag from items found by object name. The panel gets the presenter through the
 * content object that the snippet requires as a property. One step goes the other way, from an
 * input's signal back to the presenter. An in-memory session stands behind the presenter, so a
 * submit has to be settled before its result is checked.
 */
#include "account/tests/InMemoryAccountSession.h"
#include "accountviews/AccountLoginPresenter.h"
#include "accountviews/AccountViewTypes.h"
#include "accountviews/RootContent.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>

namespace tolvan::accountviews {
namespace {

// The panel's items follow the presenter: the screen shown, the fields' echo modes, the submit
// button's enabled flag and the message line. Checked on the items, without drawing.
class AccountLoginViewTest : public testing::Test {
protected:
    // Declaration order matters: each member refers to the one before it, and destruction runs in
    // reverse, so the items in root go before the content and presenter their bindings read.
    account::InMemoryAccountSession session;
    AccountLoginPresenter login{session.model, "Tolvan Remote"};
    RootContent content{[](QMenu &, bool) {}, &login};
    std::unique_ptr<QQuickItem> root;

    void SetUp() override {
        registerAccountViewTypes();
        QQmlComponent component(&viewkit::theme::testEngine());
        component.setData(R"(
            import QtQuick
            import Tolvan.AccountViews
            Item {
                required property RootContent content
                width: 342; height: 425
                AccountLoginPanel { anchors.fill: parent; content: parent.content; menuButtonName: "settingsButton" }
            })",
                          QUrl(QStringLiteral("qrc:/test/Login.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        // The content property is required, so it has to be supplied at creation; setting it
        // afterwards would be too late. The created item has no QObject parent, and root owns it.
        root.reset(qobject_cast<QQuickItem *>(
            component.createWithInitialProperties({{"content", QVariant::fromValue<QObject *>(&content)}})));
        ASSERT_TRUE(root);
    }
    // Searches the whole tree under root by object name. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value.
    QQuickItem *item(const char *name) {
        auto *found = root->findChild<QQuickItem *>(name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    QQuickItem *input(const char *field) { return item(field)->findChild<QQuickItem *>("input"); }
    // isVisible() gives the effective state, so an item inside a hidden screen counts as not shown
    // even if its own visible flag is true.
    bool shown(const char *name) { return item(name)->isVisible(); }
};

TEST_F(AccountLoginViewTest, ScreensFollowThePresenter) {
    EXPECT_TRUE(shown("welcomeScreen"));
    EXPECT_FALSE(shown("formScreen"));
    EXPECT_TRUE(shown("settingsButton"));
    EXPECT_FALSE(shown("closeButton"));
    // The second line of the title is the product name given to the presenter's constructor.
    EXPECT_EQ(item("welcomeTitle")->property("text").toString(), "Welcome to\nTolvan Remote");

    login.welcomeSignUp();
    EXPECT_FALSE(shown("welcomeScreen"));
    EXPECT_TRUE(shown("formScreen"));
    EXPECT_TRUE(shown("closeButton"));
    EXPECT_FALSE(shown("settingsButton"));
    EXPECT_TRUE(shown("confirmationField"));
    EXPECT_FALSE(shown("signInMessage"));
    EXPECT_FALSE(shown("loadingLayer"));

    // Goes from sign-up to sign-in: the same form screen stays, without the confirmation field.
    login.switchForm();
    EXPECT_FALSE(shown("confirmationField"));
    EXPECT_TRUE(shown("signInMessage"));
    EXPECT_EQ(item("formTitle")->property("text").toString(), "Sign in");
}

TEST_F(AccountLoginViewTest, FieldsMaskPasswordsAndTheButtonFollowsTheRules) {
    constexpr int normal = 0, password = 2;  // TextInput.Normal, TextInput.Password
    login.welcomeSignUp();
    EXPECT_EQ(input("emailField")->property("echoMode").toInt(), normal);
    EXPECT_EQ(input("passwordField")->property("echoMode").toInt(), password);
    EXPECT_EQ(input("confirmationField")->property("echoMode").toInt(), password);

    login.setEmail("ada@example.com");
    login.setPassword("secret1");
    EXPECT_EQ(input("passwordField")->property("text").toString(), "secret1");
    // The confirmation is still empty here, so an address and a password are not enough for
    // sign-up.
    EXPECT_FALSE(item("submit")->isEnabled());
    login.setConfirmedPassword("secret2");
    EXPECT_EQ(item("signUpMessage")->property("text").toString(), "Passwords do not match.");
    EXPECT_FALSE(item("submit")->isEnabled());
    login.setConfirmedPassword("secret1");
    EXPECT_TRUE(item("submit")->isEnabled());
    EXPECT_EQ(item("signUpMessage")->property("text").toString(), "");
    // With no text the message line still keeps its height of 30.
    EXPECT_EQ(item("signUpMessage")->height(), 30);

    // The toggle unmasks the password field alone; the confirmation stays masked and the typed
    // text survives the change of echo mode.
    login.togglePasswordVisible();
    EXPECT_EQ(input("passwordField")->property("echoMode").toInt(), normal);
    EXPECT_EQ(input("passwordField")->property("text").toString(), "secret1");
    EXPECT_EQ(input("confirmationField")->property("echoMode").toInt(), password);
    // What the user types reaches the presenter.
    input("emailField")->setProperty("text", "x");
    // Qt emits textEdited for edits by the user and not for a text set from code, so the signal is
    // raised by hand after the property is set.
    QMetaObject::invokeMethod(input("emailField"), "textEdited");
    EXPECT_EQ(login.email(), "x");
}

TEST_F(AccountLoginViewTest, VerificationCard) {
    login.welcomeSignUp();
    login.setEmail("ada@example.com");
    login.setPassword("secret1");
    login.setConfirmedPassword("secret1");
    login.submit();
    session.settle();
    EXPECT_TRUE(shown("verificationScreen"));
    EXPECT_FALSE(shown("formScreen"));
    // This screen shows neither corner button, whereas the welcome screen has settings and the
    // form has close.
    EXPECT_FALSE(shown("closeButton"));
    EXPECT_FALSE(shown("settingsButton"));
    EXPECT_EQ(item("verificationTitle")->property("text").toString(), "Check your email");
    EXPECT_TRUE(shown("resend"));
    EXPECT_EQ(item("verificationMessage")->property("text").toString(), "Verification email sent.");
}

}  // namespace
}  // namespace tolvan::accountviews
