#pragma once
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace tolvan::httpd {
class HttpRoutes;
}

namespace tolvan::cloud {

class TokenSigner;

struct AppleSettings {
    QString issuer;    // "iss" of the Apple-style ID tokens
    QString clientId;  // the only client id the page serves, and the "aud" of its tokens
};

// The Apple authorisation server on loopback, with the account service's callback function
// that sends the browser on to the application: GET "/auth/authorize" shows a consent page for
// the client's request; its answer (consent, cancel, or an error for a bad consent) is posted
// back as a form to the redirect URI "/appleSignInCallback" of this cloud, which redirects to
// the callback URL scheme with the parameters in the fragment. ID tokens are RS256, signed with
// the cloud's key, and carry the SHA-256 of the client's nonce. The redirect URI must be this
// cloud's own, so tokens never go elsewhere. Codes are kept in memory only. Main thread only.
class AppleAuthorization {
public:
    // `signer` must outlive the server.
    AppleAuthorization(const TokenSigner &signer, AppleSettings settings);

    // `publicBaseUrl` is the cloud's own https://host:port.
    void addRoutes(httpd::HttpRoutes &routes, const QString &publicBaseUrl);

    // The claims of an ID token this server issued for `rawNonce`, or none when it is not one:
    // wrong signature, issuer, audience or nonce, or expired.
    std::optional<nlohmann::json> verify(const std::string &idToken, const std::string &rawNonce) const;
    // Revokes the authorisation of the Apple user `subject` that `code` was issued with; false
    // when the code is unknown, belongs to another user or was used already, or when
    // `redirectUri` is not the one the authorisation was requested with.
    bool revoke(const std::string &code, const std::string &subject, const std::string &redirectUri);

private:
    struct Answer {
        int status = 200;
        QByteArray html;
        QByteArray location;
    };
    Answer consentPage(const QUrlQuery &query) const;
    Answer decide(const QUrlQuery &form);
    static Answer relayToApplication(const QUrlQuery &form);
    // The error name for a request that is not this client's, or empty when it is.
    QString requestError(const QUrlQuery &query) const;

    const TokenSigner &m_signer;
    AppleSettings m_settings;
    QString m_redirectUri;
    std::map<std::string, std::pair<std::string, qint64>> m_codes;  // code -> subject, expiry
    std::set<std::string> m_knownSubjects;  // users who authorised before: no "user" again
};

}  // namespace tolvan::cloud
