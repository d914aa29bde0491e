/*
 * Derives the sign-in panel's screen, texts and enabled flags from two structs: the typed input
 * and a copy of the account model's published values. The free functions decide from these structs
 * alone, so they work without a presenter. User actions change the input or call the model, whose
 * results come back through the observers set up in the constructor. The QML properties share one
 * changed signal, so code that alters either struct must emit it or the panel shows old values.
 */
#include "accountviews/AccountLoginPresenter.h"

#include "viewkit/theme/BrandTheme.h"

#include <QTextBoundaryFinder>

#include <utility>

namespace tolvan::accountviews {

using account::EmailVerificationStatus;

namespace {

// Characters as the user sees them: a letter with combining marks or an emoji sequence is one.
int perceivedLength(const QString &text) {
    // Each call moves to the end of the next character and gives -1 after the last, so "abc"
    // yields 1, 2, 3, -1 and a count of 3, and an empty text counts 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

}  // namespace

AccountLoginPresenter::Screen loginScreen(const LoginInput &input, const LoginAccountState &account) {
    using Screen = AccountLoginPresenter::Screen;
    // Set for both waiting and verified, so the card stays until the model drops the status,
    // whatever mode the user chose.
    if (account.verificationStatus) return Screen::Verification;
    switch (input.mode) {
        case LoginMode::welcome:
            return Screen::Welcome;
        case LoginMode::signIn:
            return Screen::SignIn;
        case LoginMode::signUp:
            return Screen::SignUp;
    }
    return Screen::Welcome;
}

QString normalizedEmail(const QString &email) {
    return email.trimmed().toLower();
}

bool canSubmit(const LoginInput &input) {
    // The address is checked in the same form that submit sends. With > 5, "abcde" is refused and
    // "abcdef" passes.
    return account::AccountSessionModel::isValidEmail(normalizedEmail(input.email)) &&
           perceivedLength(input.password) > 5;
}

bool passwordsDoNotMatch(const LoginInput &input) {
    // An empty confirmation gives no message, as nothing has been typed yet; submitEnabled
    // compares the two texts itself and so still keeps the button off.
    return !input.confirmedPassword.isEmpty() && input.confirmedPassword != input.password;
}

bool submitEnabled(const LoginInput &input, const LoginAccountState &account) {
    if (account.isWorking || !canSubmit(input)) return false;
    return input.mode != LoginMode::signUp || input.password == input.confirmedPassword;
}

MessageLine formMessage(const LoginInput &input, const LoginAccountState &account) {
    // The order is a ranking: a mismatch hides the model's error until the texts agree, and an
    // error hides a notice.
    if (input.mode == LoginMode::signUp && passwordsDoNotMatch(input))
        return {QStringLiteral("Passwords do not match."), true};
    if (account.errorMessage) return {*account.errorMessage, true};
    return {account.noticeMessage.value_or(QString()), false};
}

MessageLine verificationMessage(const LoginAccountState &account) {
    if (account.errorMessage) return {*account.errorMessage, true};
    return {account.noticeMessage.value_or(QString()), false};
}

QString verificationBody(const LoginAccountState &account) {
    if (account.verificationStatus == EmailVerificationStatus::verified)
        return QStringLiteral("Your email has been verified. Sign in to continue to Tolvan Remote.");
    return QStringLiteral("Check ") + account.verificationEmail.value_or(QStringLiteral("your email")) +
           QStringLiteral(" and open the verification link before signing in.");
}

AccountLoginPresenter::AccountLoginPresenter(account::AccountSessionModel &model, QString productName,
                                             QObject *parent)
    : QObject(parent), m_model(model), m_productName(std::move(productName)) {
    // Filled by position, so the order must follow the fields of LoginAccountState: three
    // neighbours share one type, and swapping them would still compile.
    m_account = {model.isWorking().value(), model.errorMessage().value(), model.noticeMessage().value(),
                 model.verificationEmail().value(), model.verificationStatus().value()};
    // The observers use the value they are given and not the model's, which is still the old one
    // while they run.
    m_working = model.isWorking().observe([this](bool next) {
        m_account.isWorking = next;
        emit changed();
    });
    m_error = model.errorMessage().observe([this](const std::optional<QString> &next) {
        m_account.errorMessage = next;
        emit changed();
    });
    m_notice = model.noticeMessage().observe([this](const std::optional<QString> &next) {
        m_account.noticeMessage = next;
        emit changed();
    });
    m_verificationEmail = model.verificationEmail().observe([this](const std::optional<QString> &next) {
        m_account.verificationEmail = next;
        emit changed();
    });
    m_verificationStatus =
        model.verificationStatus().observe([this](const std::optional<EmailVerificationStatus> &next) {
            m_account.verificationStatus = next;
            emit changed();
        });
    // A signed-in user replaces the panel; shown again, it starts from its initial values.
    m_user = model.userID().observe([this](const std::optional<QString> &next) {
        if (next) reset();
    });
}

void AccountLoginPresenter::setEmail(const QString &email) {
    // Without this check a two-way binding could call setter and signal in turn without end. The
    // text is kept as typed and normalised only when checked or sent, so the field doesn't change
    // under the user.
    if (email == m_input.email) return;
    m_input.email = email;
    emit changed();
}

void AccountLoginPresenter::setPassword(const QString &password) {
    if (password == m_input.password) return;
    m_input.password = password;
    emit changed();
}

void AccountLoginPresenter::setConfirmedPassword(const QString &password) {
    if (password == m_input.confirmedPassword) return;
    m_input.confirmedPassword = password;
    emit changed();
}

AccountLoginPresenter::Screen AccountLoginPresenter::screen() const {
    return loginScreen(m_input, m_account);
}

QColor AccountLoginPresenter::colourOf(const MessageLine &line) {
    using viewkit::theme::BrandTheme;
    return line.isError ? BrandTheme::brandRed() : BrandTheme::secondaryText();
}

QString AccountLoginPresenter::welcomeTitle() const {
    return QStringLiteral("Welcome to\n") + m_productName;
}

QString AccountLoginPresenter::formTitle() const {
    return isSignUp() ? QStringLiteral("Create account") : QStringLiteral("Sign in");
}

QString AccountLoginPresenter::formSubtitle() const {
    return isSignUp() ? QStringLiteral("Use this account on your Mac, iPhone, and iPad.")
                      : QStringLiteral("Enter the account you use on your other devices.");
}

QString AccountLoginPresenter::linkTitle() const {
    return isSignUp() ? QStringLiteral("Already have an account? Sign in")
                      : QStringLiteral("Don't have an account? Sign up");
}

// Names what a press will do, not the present state: a visible password gives "Hide Password".
QString AccountLoginPresenter::passwordEyeLabel() const {
    return (m_input.isPasswordVisible ? QStringLiteral("Hide ") : QStringLiteral("Show ")) +
           QStringLiteral("Password");
}

QString AccountLoginPresenter::confirmationEyeLabel() const {
    return (m_input.isConfirmedPasswordVisible ? QStringLiteral("Hide ") : QStringLiteral("Show ")) +
           QStringLiteral("Confirm password");
}

QString AccountLoginPresenter::verificationTitle() const {
    return m_account.verificationStatus == EmailVerificationStatus::verified ? QStringLiteral("Email verified")
                                                                             : QStringLiteral("Check your email");
}

void AccountLoginPresenter::welcomeSignIn() {
    m_input.mode = LoginMode::signIn;
    emit changed();
}

void AccountLoginPresenter::welcomeSignUp() {
    m_input.mode = LoginMode::signUp;
    emit changed();
}

// Keeps the typed texts, and leaves the mode and the signal to its callers. Clearing the messages
// may already emit changed through the observers, before the flags are reset, so a caller must
// emit once more at its end.
void AccountLoginPresenter::clearForFormChange() {
    m_model.clearMessages();
    m_input.isPasswordVisible = false;
    m_input.isConfirmedPasswordVisible = false;
}

void AccountLoginPresenter::switchForm() {
    clearForFormChange();
    m_input.mode = m_input.mode == LoginMode::signUp ? LoginMode::signIn : LoginMode::signUp;
    emit changed();
}

void AccountLoginPresenter::close() {
    m_input.mode = LoginMode::welcome;
    clearForFormChange();
    emit changed();
}

void AccountLoginPresenter::submit() {
    // Checked again here because QML can make this call without the button. The outcome arrives
    // through the observers.
    if (!submitEnabled()) return;
    const auto address = normalizedEmail(m_input.email);
    if (isSignUp())
        m_model.signUp(address, m_input.password);
    else
        m_model.signIn(address, m_input.password);
}

void AccountLoginPresenter::signInWithApple() {
    if (appleEnabled()) m_model.signInWithApple();
}

void AccountLoginPresenter::goToSignIn() {
    // signOut hands back the address to put in the form. The signIn mode shows that form only once
    // verificationStatus is empty, as loginScreen ranks the card first.
    m_input.email = m_model.signOut();
    m_input.password.clear();
    m_input.confirmedPassword.clear();
    m_input.isPasswordVisible = false;
    m_input.isConfirmedPasswordVisible = false;
    m_input.mode = LoginMode::signIn;
    emit changed();
}

void AccountLoginPresenter::resend() {
    // appleEnabled only says that the model isn't working; resendEnabled reads it too.
    if (appleEnabled()) m_model.resendVerification();
}

void AccountLoginPresenter::togglePasswordVisible() {
    m_input.isPasswordVisible = !m_input.isPasswordVisible;
    emit changed();
}

void AccountLoginPresenter::toggleConfirmedPasswordVisible() {
    m_input.isConfirmedPasswordVisible = !m_input.isConfirmedPasswordVisible;
    emit changed();
}

void AccountLoginPresenter::setSceneActive(bool active) {
    // The flag starts as true, so a first call with true does nothing; only a change from inactive
    // to active can ask the model.
    if (active == m_sceneActive) return;
    m_sceneActive = active;
    if (active && m_account.verificationStatus) m_model.refreshVerificationStatus();
}

void AccountLoginPresenter::reset() {
    // The copy of the model's values and the scene flag stay, since neither is typed or chosen in
    // the panel.
    m_input = LoginInput{};
    emit changed();
}

}  // namespace tolvan::accountviews
