#pragma once
#include "hostservices/AcmeIssuer.h"
#include "hostservices/router/RouterSettings.h"
#include "identity/RestIdentityClient.h"
#include "viewkit/theme/SceneGraphBackend.h"

#include <QString>

#include <optional>

namespace tolvan::shell {

// Everything the application takes from its deployment: the cloud services, the router, the
// ACME CA, where credentials are kept, and the local run's account. Read once by the entry from
// one INI file; every key is optional and falls back to the embedded default, which points at
// the local stand-ins (tolvan-cloud, the fake router on 127.0.0.1, pebble).
struct AppSettings {
    identity::IdentityEndpoints identity;
    QString cloudCaFile;            // extra CA trusted for every HTTPS request; empty: the system's only
    QString accountServiceBaseURL;  // https://host/tolvanRemoteAccess
    QString documentStoreBaseURL;   // base of the legacy host document's REST API
    QString realtimeDatabaseURL;    // the realtime database's base, below which "<path>.json" lies
    hostservices::router::RouterSettings router;
    hostservices::AcmeIssuer acme;
    QString acmeIssuingRoot;  // the CA's root of the route's certificate, trusted besides the system's
    QString directStunURL;    // the one STUN server of the direct tunnel's peers, "stun:host:port"
    QString keychainFile;  // empty: the desktop's Secret Service; else a 0600 file store
    // Signs this account in with its password when nobody is signed in (until a sign-in panel
    // exists, the local run's way in).
    std::optional<QString> signInEmail;
    QString signInPassword;
    QString updateFeed;  // the signed update feed, https; empty: no update checks
    // What draws the views: "auto" (the software renderer where OpenGL is a software rasteriser),
    // "software" or "opengl".
    viewkit::theme::SceneGraphChoice sceneGraph = viewkit::theme::SceneGraphChoice::automatic;

    // The settings of `file`, defaults for what it does not set; a missing file is all defaults.
    // Throws std::runtime_error, with a text that names the file and the line, for a file that
    // cannot be read, a line that is no setting, an unknown section or key (letter case counts),
    // a malformed value, a service URL that is neither https nor http to loopback, and a router
    // beyond loopback without allowRealRouter.
    static AppSettings load(const QString &file);
    // "<user config directory>/tolvan-remote/settings.ini".
    static QString defaultFile();
};

}  // namespace tolvan::shell
