#include "shell/ExplicitSignOut.h"

#include "account/AccountSessionModel.h"

namespace tolvan::shell {

ExplicitSignOut::ExplicitSignOut(account::AccountSessionModel &account, Steps steps)
    : m_account(account), m_steps(std::move(steps)) {}

QCoro::Task<bool> ExplicitSignOut::run(std::stop_token stop) {
    if (m_steps.stopSession) co_await m_steps.stopSession(stop);
    const auto failure = signOutOfIdentity();
    if (!failure) co_return true;
    co_await recover(stop, *failure);
    co_return false;
}

std::optional<QString> ExplicitSignOut::signOutOfIdentity() {
    if (m_account.signOutOfIdentity()) return std::nullopt;
    return m_account.errorMessage().value().value_or(QString());
}

QCoro::Task<> ExplicitSignOut::recover(std::stop_token stop, QString error) {
    if (m_steps.showError) m_steps.showError(error);
    if (m_steps.resumeSession) co_await m_steps.resumeSession(stop);
}

}  // namespace tolvan::shell
