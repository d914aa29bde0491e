/*
 * Builds control plane clients that fetch the signed-in account's token when they need one, and
 * supplies the computer's name.
 */
#include "host/HostAppContext.h"

#include "computername/ComputerName.h"

namespace tolvan::host {
namespace {

// The signed-in account's cached identity token.
QCoro::Task<std::string> accountIDToken(account::AccountUser *user, std::stop_token stop) {
    if (!user->currentUserID()) throw protocol::ControlPlaneClientError::invalidConfiguration();
    co_return co_await user->idToken(std::move(stop));
}

}  // namespace

protocol::ControlPlaneClient HostAppContext::controlPlaneAt(protocol::Url baseURL) const {
    auto *user = &platform.user;
    // Captures the user pointer and not this context, so the client depends only on the platform's
    // user staying alive. The lambda passes the pointer on as an argument, which keeps it in the
    // coroutine's own frame.
    protocol::AccountTokenProvider token = [user](std::stop_token stop) { return accountIDToken(user, std::move(stop)); };
    return protocol::ControlPlaneClient(std::move(baseURL), std::nullopt, platform.http, std::move(token));
}

QString HostAppContext::computerDisplayName() const {
    return platform.computerName.localizedName().value_or(QStringLiteral("Mac"));
}

}  // namespace tolvan::host
