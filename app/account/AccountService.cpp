/*
 * Builds the account service's URLs and hands out a token provider bound to one identity client.
 * The base URL is assembled once and kept; relative paths are joined to its encoded text and the
 * result is parsed strictly again. The provider starts a new token request at each call.
 */
#include "account/AccountService.h"
#include "account/ServicePath.h"

#include "CloudSettings.h"

namespace tolvan::account {
namespace {

// The client comes as a pointer and the stop token by value, so the coroutine frame does not
// depend on the lambda that started it.
QCoro::Task<std::string> currentIdToken(identity::IdentityClient *identity, std::stop_token stop) {
    if (!identity->currentUser()) throw protocol::ControlPlaneClientError::invalidConfiguration();
    // Passing false accepts the cached token.
    const auto token = co_await identity->idToken(stop, false);
    co_return token.toStdString();
}

}  // namespace

const QUrl &accountServiceBaseURL() {
    static const QUrl url = [] {
        QUrl base;
        base.setScheme(QStringLiteral("https"));
        base.setAuthority(QString::fromUtf8(settings::kAccountServiceHost), QUrl::StrictMode);
        base.setPath(QStringLiteral("/tolvanRemoteAccess"));
        if (!base.isValid() || base.host().isEmpty())
            qFatal("The account service host of this build is malformed: %s", settings::kAccountServiceHost);
        return base;
    }();
    return url;
}

QUrl accountServiceURL(QStringView relativePath) { return accountServiceURL(accountServiceBaseURL(), relativePath); }

QUrl accountServiceURL(const QUrl &base, QStringView relativePath) {
    const std::string joined = appendServicePath(base.toString(QUrl::FullyEncoded).toStdString(),
                                                 relativePath.toString().toStdString());
    return QUrl(QString::fromStdString(joined), QUrl::StrictMode);
}

protocol::AccountTokenProvider accountIDTokenProvider(identity::IdentityClient &identity) {
    return [identity = &identity](std::stop_token stop) { return currentIdToken(identity, stop); };
}

}  // namespace tolvan::account
