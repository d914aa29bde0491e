#pragma once
#include "controlplane/ControlPlaneClient.h"
#include "identity/IdentityClient.h"

#include <QStringView>
#include <QUrl>

namespace tolvan::account {

// The account service's base URL for the whole process: "https", the account-service host of this
// build and the path "/tolvanRemoteAccess". Made once, on first use from any thread; a malformed
// build setting stops the process there.
const QUrl &accountServiceBaseURL();

// A path of the account service ("v1/me", "v1/me/hosts/<id>", ...) appended to the base path
// with exactly one slash.
QUrl accountServiceURL(QStringView relativePath);
// The same below another base URL.
QUrl accountServiceURL(const QUrl &base, QStringView relativePath);

// The provider of the signed-in user's ID token that control-plane clients send as
// "X-Account-Token": the identity client's cached token, refreshed when needed. With nobody
// signed in it fails with ControlPlaneClientError::invalidConfiguration; the token request's own
// failure passes unchanged. It does not ask whether the address is verified. `identity` must
// outlive the provider.
protocol::AccountTokenProvider accountIDTokenProvider(identity::IdentityClient &identity);

}  // namespace tolvan::account
