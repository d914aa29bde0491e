/*
 * Builds the application's settings from an optional file laid over compiled-in defaults.
 * SettingsFile parses the whole file first and keeps each value with the line that set it. load()
 * then fetches the settings by "section/key", most of them through a helper that checks the value.
 * An unknown name, a malformed line or a bad value ends in refuse(), which throws, so the caller
 * gets a complete AppSettings or none. The router values are checked once more together, after all
 * of them are known.
 */
#include "shell/AppSettings.h"

#include "CloudSettings.h"
#include "LocalRunDefaults.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <map>
#include <set>
#include <stdexcept>

namespace tolvan::shell {
namespace {

// Every key the file may set, as "section/key"; letter case counts.
const std::set<QString> kKeys{
    "identity/accountsUrl", "identity/accountsV2Url", "identity/tokenUrl", "identity/apiKey",
    "cloud/caFile",         "cloud/accountService",   "cloud/documentStore",  "cloud/realtimeDatabase",
    "router/gateway",       "router/gatewayPort",     "router/discoveryAddress", "router/discoveryPort",
    "router/allowRealRouter",
    "acme/directory",       "acme/root",              "acme/issuingRoot",
    "direct/stunServer",
    "keychain/file",
    "signIn/email",         "signIn/password",
    "updates/feed",
    "views/sceneGraph",
};

// Throws std::runtime_error with the place before the problem. Being noreturn, it can end a
// function such as flag() that has no value to return there.
[[noreturn]] void refuse(const QString &where, const QString &problem) {
    throw std::runtime_error(QStringLiteral("settings: %1: %2").arg(where, problem).toStdString());
}

// The hint of a refusal: the known name that differs from `name` only in letter case, in
// `form` ("%1"), or nothing.
QString differentCase(const QString &name, const std::set<QString> &known, const QString &form) {
    // For a section written [Router] this finds router and, with the form "[%1]", gives " (did you
    // mean [router]?)". A name that differs in more than case gets no hint.
    for (const auto &candidate : known)
        if (candidate.compare(name, Qt::CaseInsensitive) == 0)
            return QStringLiteral(" (did you mean %1?)").arg(form.arg(candidate));
    return {};
}

// The settings file as written: "[section]" lines, "key=value" lines, blank lines and comment
// lines whose first non-blank character is ';' or '#'. A value is everything after the first
// '=' without the blanks around it; commas, semicolons and quotes are part of it. Only the keys
// of kKeys are taken, spelt exactly.
class SettingsFile {
public:
    // A path that does not exist leaves the entries empty, so all settings take their defaults. A
    // file that exists but cannot be opened is refused instead, since its settings would otherwise
    // be ignored without a word.
    explicit SettingsFile(const QString &path) : m_path(path) {
        if (!QFileInfo::exists(path)) return;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) refuse(path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
        QByteArray text = file.readAll();
        if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
        std::set<QString> sections;
        // The sections are derived from kKeys, so a new key there brings its section with it.
        for (const auto &key : kKeys) sections.insert(key.section('/', 0, 0));
        QString section;
        int number = 0;
        for (QByteArray raw : text.split('\n')) {
            // Counts blank and comment lines too, so the number in a message is the line an editor
            // shows.
            ++number;
            if (raw.endsWith('\r')) raw.chop(1);
            const QString line = QString::fromUtf8(raw).trimmed();
            const QString where = QStringLiteral("%1:%2").arg(path).arg(number);
            // Comments are recognised at the start of a line, so in "a=b ; c" the value is "b ;
            // c".
            if (line.isEmpty() || line.startsWith(';') || line.startsWith('#')) continue;
            if (line.startsWith('[') && line.endsWith(']')) {
                section = line.mid(1, line.size() - 2).trimmed();
                if (!sections.count(section))
                    refuse(where, QStringLiteral("unknown section [%1]%2").arg(section, differentCase(section, sections, QStringLiteral("[%1]"))));
                continue;
            }
            const auto equals = line.indexOf('=');
            // Without an '=' the index is -1 and left() returns the whole line; the test of equals
            // below then refuses it. The search finds the first '=', so "apiKey=a=b" has the value
            // "a=b".
            const QString key = line.left(equals).trimmed();
            if (equals < 0 || key.isEmpty())
                refuse(where, QStringLiteral("\"%1\" is neither a [section], a key=value nor a comment").arg(line));
            // Also catches keys at the top of the file, where section is still empty.
            if (section.isEmpty()) refuse(where, QStringLiteral("the key %1 stands before any [section]").arg(key));
            const QString name = section + '/' + key;
            if (!kKeys.count(name)) {
                // Collects the section's keys without their prefix, so that the hint compares and
                // shows bare names as they are written in the file.
                std::set<QString> inSection;
                for (const auto &known : kKeys)
                    if (known.startsWith(section + '/')) inSection.insert(known.section('/', 1));
                refuse(where, QStringLiteral("unknown key %1 in [%2]%3").arg(key, section, differentCase(key, inSection, QStringLiteral("%1"))));
            }
            // A key set twice keeps the later value and its line. An empty value is stored as
            // well, and counts as set.
            m_entries[name] = {line.mid(equals + 1).trimmed(), where};
        }
    }

    // The fallback stands in for an absent key, not for an empty one: "gateway=" gives an empty
    // text, which load() reads differently from no gateway line.
    QString text(const QString &name, const QString &fallback) const {
        const auto it = m_entries.find(name);
        return it == m_entries.end() ? fallback : it->second.value;
    }
    // The file and line that set `name`, or the file.
    QString where(const QString &name) const {
        const auto it = m_entries.find(name);
        return it == m_entries.end() ? m_path : it->second.where;
    }

private:
    // The place stays with the value because the checks run after parsing, when the line number
    // would otherwise be lost.
    struct Entry {
        QString value;
        QString where;
    };
    QString m_path;
    std::map<QString, Entry> m_entries;
};

// The fallback passes through the same check as a written value. 1 and 65535 are accepted; 0,
// 65536, an empty value and text that is no number are refused.
quint16 port(const SettingsFile &file, const QString &key, unsigned fallback) {
    bool ok = false;
    const auto value = file.text(key, QString::number(fallback)).toUInt(&ok);
    if (!ok || value == 0 || value > 65535) refuse(file.where(key), key + QStringLiteral(" is no port"));
    return static_cast<quint16>(value);
}

QHostAddress address(const SettingsFile &file, const QString &key, const QString &value) {
    const QHostAddress parsed(value);
    // Text that QHostAddress cannot parse, such as a host name, has no IPv4 protocol either, so
    // this one test refuses it together with IPv6 addresses.
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol)
        refuse(file.where(key), key + QStringLiteral(" is no IPv4 address"));
    return parsed;
}

// Absent means false. The spelling is exact: "True", "1" and an empty value are refused.
bool flag(const SettingsFile &file, const QString &key) {
    const auto value = file.text(key, QStringLiteral("false"));
    if (value == QLatin1String("true")) return true;
    if (value == QLatin1String("false")) return false;
    refuse(file.where(key), key + QStringLiteral(" is neither true nor false"));
}

// A service's base URL: absolute https, or http to a loopback address.
QString url(const SettingsFile &file, const QString &key, const QString &fallback, bool emptyAllowed = false) {
    const auto value = file.text(key, fallback);
    if (value.isEmpty() && emptyAllowed) return value;
    const QUrl parsed(value, QUrl::StrictMode);
    const bool loopback = QHostAddress(parsed.host()).isLoopback();
    if (!parsed.isValid() || parsed.host().isEmpty() ||
        !(parsed.scheme() == QLatin1String("https") || (parsed.scheme() == QLatin1String("http") && loopback)))
        refuse(file.where(key),
               QStringLiteral("%1 \"%2\" is no absolute https URL (http only to a loopback address)").arg(key, value));
    // Returns the text as written, not a form normalised by QUrl.
    return value;
}

// The update feed: absolute https only, even to loopback, or empty (updates are off).
QString feedUrl(const SettingsFile &file, const QString &key) {
    // No build default is used here, so without the key updates are off.
    const auto value = file.text(key, {});
    if (value.isEmpty()) return value;
    const QUrl parsed(value, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty() || parsed.scheme() != QLatin1String("https"))
        refuse(file.where(key), QStringLiteral("%1 \"%2\" is no absolute https URL").arg(key, value));
    return value;
}

// A router beyond loopback is a real one, which only allowRealRouter lets the host contact.
void checkRouter(const SettingsFile &file, const hostservices::router::RouterSettings &router) {
    if (router.allowRealRouter) return;
    QString key;
    QString what;
    // No address means the default gateway of the routing table, which is treated as a real router
    // without looking it up.
    if (!router.gatewayAddress) {
        key = QStringLiteral("router/gateway");
        what = QStringLiteral("(empty: the default gateway)");
    } else if (!router.gatewayAddress->isLoopback()) {
        key = QStringLiteral("router/gateway");
        what = router.gatewayAddress->toString();
    } else if (!router.discoveryAddress.isLoopback()) {
        key = QStringLiteral("router/discoveryAddress");
        what = router.discoveryAddress.toString();
    } else {
        return;
    }
    refuse(file.where(key),
           QStringLiteral("%1 %2 is beyond loopback; a real router needs allowRealRouter=true in [router]").arg(key, what));
}

}  // namespace

// Stops at the first bad value by throwing, so problems in a file come up one at a time.
AppSettings AppSettings::load(const QString &path) {
    const SettingsFile file(path);

    AppSettings s;
    s.identity = {url(file, "identity/accountsUrl", QLatin1String(settings::kIdentityBaseUrl)),
                  url(file, "identity/accountsV2Url", QLatin1String(settings::kIdentityV2BaseUrl)),
                  url(file, "identity/tokenUrl", QLatin1String(settings::kIdentityTokenUrl)),
                  file.text("identity/apiKey", QLatin1String(settings::kIdentityApiKey))};
    // CA files are the machine's, never the build's: none unless the settings name one.
    s.cloudCaFile = file.text("cloud/caFile", {});
    // Base for the defaults of the next two services; each can be set on its own in the file.
    const auto cloud = QStringLiteral("https://%1").arg(QLatin1String(settings::kAccountServiceHost));
    s.accountServiceBaseURL = url(file, "cloud/accountService", cloud + "/tolvanRemoteAccess");
    s.documentStoreBaseURL = url(file, "cloud/documentStore", cloud + "/firestore");
    s.realtimeDatabaseURL = url(file, "cloud/realtimeDatabase", QLatin1String(settings::kRealtimeDatabaseUrl));

    // An empty gateway is the routing table's default gateway, which a real router needs.
    const auto gateway = file.text("router/gateway", QLatin1String(settings::kLocalRouterGateway));
    // Left unset for an empty gateway, so that checkRouter() can tell the default gateway from a
    // given address.
    if (!gateway.isEmpty()) s.router.gatewayAddress = address(file, "router/gateway", gateway);
    s.router.gatewayPort = port(file, "router/gatewayPort", settings::kLocalRouterGatewayPort);
    // The default is the built-in gateway, not the one read above: a file that changes
    // router/gateway alone keeps discovery at the built-in address.
    s.router.discoveryAddress = address(file, "router/discoveryAddress",
                                        file.text("router/discoveryAddress", QLatin1String(settings::kLocalRouterGateway)));
    s.router.discoveryPort = port(file, "router/discoveryPort", settings::kLocalRouterDiscoveryPort);
    s.router.allowRealRouter = flag(file, "router/allowRealRouter");
    // Has to follow the lines that fill in both addresses and allowRealRouter, since it reads them
    // from s.router.
    checkRouter(file, s.router);

    // Empty: Caddy's default public CAs.
    s.acme.directoryURL = url(file, "acme/directory", QLatin1String(settings::kLocalAcmeDirectory), true).toStdString();
    s.acme.rootCertificateFile = file.text("acme/root", {}).toStdString();
    s.acmeIssuingRoot = file.text("acme/issuingRoot", {});

    s.directStunURL = file.text("direct/stunServer", QLatin1String(settings::kLocalStunServer));
    // "stun:" is five characters long, so the size test refuses the scheme with nothing after it.
    if (!s.directStunURL.startsWith(QLatin1String("stun:")) || s.directStunURL.size() == 5)
        refuse(file.where("direct/stunServer"), QStringLiteral("direct/stunServer \"%1\" is no stun: URL").arg(s.directStunURL));

    s.keychainFile = file.text("keychain/file", {});
    const auto email = file.text("signIn/email", {});
    // An empty email is the same as none: signInEmail stays unset instead of holding an empty
    // text.
    if (!email.isEmpty()) s.signInEmail = email;
    s.signInPassword = file.text("signIn/password", {});
    s.updateFeed = feedUrl(file, "updates/feed");
    const auto sceneGraph = file.text("views/sceneGraph", QStringLiteral("auto"));
    // A name without a matching choice gives no value and is refused below; an absent key is
    // looked up as "auto".
    if (const auto choice = viewkit::theme::sceneGraphChoiceNamed(sceneGraph)) {
        s.sceneGraph = *choice;
    } else {
        refuse(file.where("views/sceneGraph"),
               QStringLiteral("views/sceneGraph \"%1\" is neither auto, software nor opengl").arg(sceneGraph));
    }
    return s;
}

QString AppSettings::defaultFile() {
    // The per-user configuration directory shared by applications, on Linux usually ~/.config.
    // This gives the path alone; the file need not exist, as load() accepts a missing one.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tolvan-remote/settings.ini");
}

}  // namespace tolvan::shell
