#pragma once
#include "account/AccountSessionModel.h"
#include "async/Observable.h"

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

#include <optional>

namespace tolvan::accountviews {

// Which screen of the sign-in panel the user chose; a pending verification covers any of them.
enum class LoginMode { welcome, signIn, signUp };

// What the panel holds itself: the typed texts, the two eye flags and the chosen screen.
struct LoginInput {
    QString email;
    QString password;
    QString confirmedPassword;
    bool isPasswordVisible = false;
    bool isConfirmedPasswordVisible = false;
    LoginMode mode = LoginMode::welcome;
};

// The account model's values that the panel shows.
struct LoginAccountState {
    bool isWorking = false;
    std::optional<QString> errorMessage;
    std::optional<QString> noticeMessage;
    std::optional<QString> verificationEmail;
    std::optional<account::EmailVerificationStatus> verificationStatus;
};

// The address as the model receives it: white space and line breaks trimmed, lower case.
QString normalizedEmail(const QString &email);
// A valid address and a password of at least 6 user-perceived characters (not trimmed).
bool canSubmit(const LoginInput &input);
bool passwordsDoNotMatch(const LoginInput &input);
bool submitEnabled(const LoginInput &input, const LoginAccountState &account);
struct MessageLine {
    QString text;  // empty: the line keeps its space without a text
    bool isError = false;
};
// The line under the sign-in password or the sign-up confirmation.
MessageLine formMessage(const LoginInput &input, const LoginAccountState &account);
// The line at the bottom of the verification card.
MessageLine verificationMessage(const LoginAccountState &account);
QString verificationBody(const LoginAccountState &account);

// The sign-in panel shown while nobody is signed in: it holds what the user types and which
// screen is chosen, and turns them and the account model's state into every text, enabled flag
// and visibility the QML binds. Its actions call the model; the model's published state drives
// what follows. The typed texts go back to their initial values when a user signs in, so a
// panel shown again starts empty. Main thread only.
class AccountLoginPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString confirmedPassword READ confirmedPassword WRITE setConfirmedPassword NOTIFY changed)
    Q_PROPERTY(bool isPasswordVisible READ isPasswordVisible NOTIFY changed)
    Q_PROPERTY(bool isConfirmedPasswordVisible READ isConfirmedPasswordVisible NOTIFY changed)
    Q_PROPERTY(Screen screen READ screen NOTIFY changed)
    Q_PROPERTY(bool showsWelcome READ showsWelcome NOTIFY changed)
    Q_PROPERTY(bool showsForm READ showsForm NOTIFY changed)
    Q_PROPERTY(bool showsVerification READ showsVerification NOTIFY changed)
    Q_PROPERTY(bool overlayPresented READ overlayPresented NOTIFY changed)
    Q_PROPERTY(bool isSignUp READ isSignUp NOTIFY changed)
    // Welcome screen.
    Q_PROPERTY(QString welcomeTitle READ welcomeTitle CONSTANT)
    Q_PROPERTY(QString welcomeError READ welcomeError NOTIFY changed)
    Q_PROPERTY(bool showsWelcomeError READ showsWelcomeError NOTIFY changed)
    Q_PROPERTY(bool appleEnabled READ appleEnabled NOTIFY changed)
    // Forms.
    Q_PROPERTY(QString formTitle READ formTitle NOTIFY changed)
    Q_PROPERTY(QString formSubtitle READ formSubtitle NOTIFY changed)
    Q_PROPERTY(QString submitTitle READ formTitle NOTIFY changed)
    Q_PROPERTY(QString linkTitle READ linkTitle NOTIFY changed)
    Q_PROPERTY(int fieldsTopPadding READ fieldsTopPadding NOTIFY changed)
    Q_PROPERTY(bool submitEnabled READ submitEnabled NOTIFY changed)
    Q_PROPERTY(QString messageText READ messageText NOTIFY changed)
    Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY changed)
    Q_PROPERTY(QColor messageColour READ messageColour NOTIFY changed)
    Q_PROPERTY(QString passwordEyeSymbol READ passwordEyeSymbol NOTIFY changed)
    Q_PROPERTY(QString passwordEyeLabel READ passwordEyeLabel NOTIFY changed)
    Q_PROPERTY(QString confirmationEyeSymbol READ confirmationEyeSymbol NOTIFY changed)
    Q_PROPERTY(QString confirmationEyeLabel READ confirmationEyeLabel NOTIFY changed)
    // Verification card.
    Q_PROPERTY(QString verificationTitle READ verificationTitle NOTIFY changed)
    Q_PROPERTY(QString verificationBody READ verificationBody NOTIFY changed)
    Q_PROPERTY(bool resendVisible READ resendVisible NOTIFY changed)
    Q_PROPERTY(bool resendEnabled READ appleEnabled NOTIFY changed)
    Q_PROPERTY(QString verificationMessage READ verificationMessage NOTIFY changed)
    Q_PROPERTY(bool verificationMessageIsError READ verificationMessageIsError NOTIFY changed)
    Q_PROPERTY(bool showsVerificationMessage READ showsVerificationMessage NOTIFY changed)
    Q_PROPERTY(QColor verificationMessageColour READ verificationMessageColour NOTIFY changed)
public:
    // The panel's screen; a pending verification covers the chosen one.
    enum class Screen { Verification, Welcome, SignIn, SignUp };
    Q_ENUM(Screen)

    // `model` must outlive the presenter.
    AccountLoginPresenter(account::AccountSessionModel &model, QString productName, QObject *parent = nullptr);

    const LoginInput &input() const { return m_input; }
    const LoginAccountState &accountState() const { return m_account; }

    QString email() const { return m_input.email; }
    void setEmail(const QString &email);
    QString password() const { return m_input.password; }
    void setPassword(const QString &password);
    QString confirmedPassword() const { return m_input.confirmedPassword; }
    void setConfirmedPassword(const QString &password);
    bool isPasswordVisible() const { return m_input.isPasswordVisible; }
    bool isConfirmedPasswordVisible() const { return m_input.isConfirmedPasswordVisible; }

    Screen screen() const;
    bool showsWelcome() const { return screen() == Screen::Welcome; }
    bool showsForm() const { return screen() == Screen::SignIn || screen() == Screen::SignUp; }
    bool showsVerification() const { return screen() == Screen::Verification; }
    bool overlayPresented() const { return m_account.isWorking; }
    bool isSignUp() const { return m_input.mode == LoginMode::signUp; }
    QString welcomeTitle() const;
    QString welcomeError() const { return m_account.errorMessage.value_or(QString()); }
    bool showsWelcomeError() const { return m_account.errorMessage.has_value(); }
    bool appleEnabled() const { return !m_account.isWorking; }
    QString formTitle() const;
    QString formSubtitle() const;
    QString linkTitle() const;
    int fieldsTopPadding() const { return isSignUp() ? 12 : 18; }
    bool submitEnabled() const { return accountviews::submitEnabled(m_input, m_account); }
    QString messageText() const { return formMessage(m_input, m_account).text; }
    bool messageIsError() const { return formMessage(m_input, m_account).isError; }
    QColor messageColour() const { return colourOf(formMessage(m_input, m_account)); }
    QString passwordEyeSymbol() const { return eyeSymbol(m_input.isPasswordVisible); }
    QString passwordEyeLabel() const;
    QString confirmationEyeSymbol() const { return eyeSymbol(m_input.isConfirmedPasswordVisible); }
    QString confirmationEyeLabel() const;
    QString verificationTitle() const;
    QString verificationBody() const { return accountviews::verificationBody(m_account); }
    bool resendVisible() const { return m_account.verificationStatus == account::EmailVerificationStatus::waiting; }
    QString verificationMessage() const { return accountviews::verificationMessage(m_account).text; }
    bool verificationMessageIsError() const { return accountviews::verificationMessage(m_account).isError; }
    bool showsVerificationMessage() const { return !verificationMessage().isEmpty(); }
    QColor verificationMessageColour() const { return colourOf(accountviews::verificationMessage(m_account)); }

    Q_INVOKABLE void welcomeSignIn();
    Q_INVOKABLE void welcomeSignUp();
    Q_INVOKABLE void switchForm();
    Q_INVOKABLE void close();
    // Does nothing while the submit button is disabled.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void signInWithApple();
    Q_INVOKABLE void goToSignIn();
    Q_INVOKABLE void resend();
    Q_INVOKABLE void togglePasswordVisible();
    Q_INVOKABLE void toggleConfirmedPasswordVisible();
    // The application became active or inactive; becoming active again with a pending
    // verification asks the model to check it (the user may have followed the link).
    Q_INVOKABLE void setSceneActive(bool active);
    // Back to the initial values: empty texts, both fields masked, the welcome screen.
    void reset();

signals:
    void changed();

private:
    static QString eyeSymbol(bool visible) {
        return visible ? QStringLiteral("eye.slash") : QStringLiteral("eye");
    }
    // An error line in the brand's red, any other in the secondary text colour.
    static QColor colourOf(const MessageLine &line);
    void clearForFormChange();

    account::AccountSessionModel &m_model;
    QString m_productName;
    LoginInput m_input;
    LoginAccountState m_account;
    bool m_sceneActive = true;
    // The model tells before its values change, so the presenter keeps the told values.
    async::Subscription m_working, m_error, m_notice, m_verificationEmail, m_verificationStatus, m_user;
};

AccountLoginPresenter::Screen loginScreen(const LoginInput &input, const LoginAccountState &account);

}  // namespace tolvan::accountviews
