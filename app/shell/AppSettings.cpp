#include "shell/AppSettings.h"

#include "CloudSettings.h"
#include "LocalRunDefaults.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <stdexcept>

namespace tolvan::shell {
namespace {

QString text(const QSettings &file, const char *key, const QString &fallback) {
    return file.value(QLatin1String(key), fallback).toString();
}

quint16 port(const QSettings &file, const char *key, unsigned fallback) {
    bool ok = false;
    const auto value = file.value(QLatin1String(key), fallback).toString().toUInt(&ok);
    if (!ok || value == 0 || value > 65535) throw std::runtime_error(std::string("settings: ") + key + " is no port");
    return static_cast<quint16>(value);
}

QHostAddress address(const QString &value, const char *key) {
    const QHostAddress parsed(value);
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol)
        throw std::runtime_error(std::string("settings: ") + key + " is no IPv4 address");
    return parsed;
}

bool flag(const QSettings &file, const char *key) {
    const auto value = file.value(QLatin1String(key), QStringLiteral("false")).toString();
    if (value == QLatin1String("true")) return true;
    if (value == QLatin1String("false")) return false;
    throw std::runtime_error(std::string("settings: ") + key + " is neither true nor false");
}

}  // namespace

AppSettings AppSettings::load(const QString &path) {
    const QSettings file(path, QSettings::IniFormat);
    if (QFileInfo::exists(path) && file.status() != QSettings::NoError)
        throw std::runtime_error("settings: " + path.toStdString() + " cannot be read");

    AppSettings s;
    s.identity = {text(file, "identity/accountsUrl", QLatin1String(settings::kIdentityBaseUrl)),
                  text(file, "identity/accountsV2Url", QLatin1String(settings::kIdentityV2BaseUrl)),
                  text(file, "identity/tokenUrl", QLatin1String(settings::kIdentityTokenUrl)),
                  text(file, "identity/apiKey", QLatin1String(settings::kIdentityApiKey))};
    s.cloudCaFile = text(file, "cloud/caFile", QLatin1String(settings::kCloudCaFile));
    const auto cloud = QStringLiteral("https://%1").arg(QLatin1String(settings::kAccountServiceHost));
    s.accountServiceBaseURL = text(file, "cloud/accountService", cloud + "/tolvanRemoteAccess");
    s.documentStoreBaseURL = text(file, "cloud/documentStore", cloud + "/firestore");
    s.realtimeDatabaseURL = text(file, "cloud/realtimeDatabase", QLatin1String(settings::kRealtimeDatabaseUrl));

    // An empty gateway is the routing table's default gateway, which a real router needs.
    const auto gateway = text(file, "router/gateway", QLatin1String(settings::kLocalRouterGateway));
    if (!gateway.isEmpty()) s.router.gatewayAddress = address(gateway, "router/gateway");
    s.router.gatewayPort = port(file, "router/gatewayPort", settings::kLocalRouterGatewayPort);
    s.router.discoveryAddress =
        address(text(file, "router/discoveryAddress", QLatin1String(settings::kLocalRouterGateway)),
                "router/discoveryAddress");
    s.router.discoveryPort = port(file, "router/discoveryPort", settings::kLocalRouterDiscoveryPort);
    s.router.allowRealRouter = flag(file, "router/allowRealRouter");

    s.acme.directoryURL = text(file, "acme/directory", QLatin1String(settings::kLocalAcmeDirectory)).toStdString();
    s.acme.rootCertificateFile = text(file, "acme/root", QLatin1String(settings::kLocalAcmeRoot)).toStdString();
    s.acmeIssuingRoot = text(file, "acme/issuingRoot", QLatin1String(settings::kLocalAcmeIssuingRoot));

    s.directStunURL = text(file, "direct/stunServer", QLatin1String(settings::kLocalStunServer));
    if (!s.directStunURL.startsWith(QLatin1String("stun:")) || s.directStunURL.size() == 5)
        throw std::runtime_error("settings: direct/stunServer is no stun: URL");

    s.keychainFile = text(file, "keychain/file", {});
    const auto email = text(file, "signIn/email", {});
    if (!email.isEmpty()) s.signInEmail = email;
    s.signInPassword = text(file, "signIn/password", {});
    return s;
}

QString AppSettings::defaultFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tolvan-remote/settings.ini");
}

}  // namespace tolvan::shell
