/*
 * Publishes, lists and removes the host endpoints of a signed-in user, and keeps the last list for
 * use without the network. Each network method first gets a token through idToken, builds a
 * request, and sends it through performDirectoryRequest, which repeats temporary failures; the
 * caller then judges the final status. A successful listing replaces the user's cached list in the
 * defaults. cachedHosts reads that list and, when there is none, falls back to a recovery file.
 * The methods are const because the changing state lives in the services and the defaults.
 */
#include "account/EndpointRegistry.h"

#include "account/ServicePath.h"
#include "http/HttpError.h"
#include "http/UrlParts.h"
#include "log/Log.h"

#include <QFile>
#include <QUrl>

#include <algorithm>
#include <map>
#include <set>

namespace tolvan::account {
namespace {

using protocol::Json;
using protocol::JsonPath;
using protocol::Url;
using protocol::Uuid;
using Case = EndpointRegistryError::Case;

// Counts the first try as well, so at most two repeats follow it.
constexpr int kAttempts = 3;
constexpr char kRecoveryFileName[] = "host-directory-recovery.json";

// The user id is part of the key, so one account's hosts are never served to another.
QString cacheKey(const std::string &userID) { return QStringLiteral("host-directory:") + QString::fromStdString(userID); }

// Other statuses go back to the caller at once. removeLegacyPrimaryHost depends on this, as a 404
// is a normal answer there.
bool retriedStatus(int status) { return status == 429 || (status >= 500 && status <= 599); }
bool success(int status) { return status >= 200 && status <= 299; }

// The content of the recovery file; only read.
struct HostDirectoryRecovery {
    // Names the account the hosts belong to; cachedHosts ignores the file when it is another
    // user's.
    std::string userID;
    std::vector<RegisteredHostEndpoint> hosts;

    static HostDirectoryRecovery fromJson(const Json &value, const JsonPath &path) {
        const protocol::ObjectReader r(value, path);
        return {r.required<std::string>("userID"), r.required<std::vector<RegisteredHostEndpoint>>("hosts")};
    }
};

// The string under "stringValue" of a typed document field, or none.
std::optional<std::string> stringField(const Json &fields, const char *name) {
    // Document fields wrap their value in an object named after its type: {"endpoint":
    // {"stringValue": "x"}} gives "x" for "endpoint". A value of another type counts as missing.
    const auto field = fields.find(name);
    if (field == fields.end() || !field->is_object()) return std::nullopt;
    const auto value = field->find("stringValue");
    if (value == field->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool isHttpsWithHost(const std::string &text) {
    // readDocument dereferences a second parse of the same text without testing it, so this check
    // has to stay.
    if (!Url::parse(text)) return false;
    const auto parts = http::UrlParts::split(text);
    return parts && parts->scheme == "https" && parts->host && !parts->host->empty();
}

// One directory document, or none when it cannot be read.
std::optional<RegisteredHostEndpoint> readDocument(const Json &document) {
    const auto fields = document.find("fields");
    if (fields == document.end() || !fields->is_object()) return std::nullopt;
    const auto endpoint = stringField(*fields, "endpoint");
    const auto hostId = stringField(*fields, "hostDeviceId");
    const auto displayName = stringField(*fields, "displayName");
    // All three fields are needed, as a record without an address, identity or name would be no
    // usable entry.
    if (!endpoint || !isHttpsWithHost(*endpoint) || !hostId || !displayName) return std::nullopt;
    const auto uuid = Uuid::parse(*hostId);
    if (!uuid) return std::nullopt;
    return RegisteredHostEndpoint{*Url::parse(*endpoint), *uuid, *displayName};
}

// The last non-empty "/"-separated segment of the document's "name", in lower case.
std::optional<std::string> documentId(const Json &document) {
    const auto name = document.find("name");
    if (name == document.end() || !name->is_string()) return std::nullopt;
    std::string text = name->get<std::string>();
    while (text.ends_with('/')) text.pop_back();
    if (text.empty()) return std::nullopt;
    // The name "a/hosts/AB12/" has lost its trailing slash by now and gives "AB12"; text without a
    // slash is taken whole. Lower case makes it comparable with toLowerString in listHosts.
    std::string segment = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
    // The parameter is unsigned because tolower is undefined for negative values other than EOF,
    // which a plain char can hold.
    std::transform(segment.begin(), segment.end(), segment.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return segment;
}

// The error status of a provider's answer: "error" → "status" when it is a string.
std::string providerCode(const QByteArray &body) {
    // The body may be anything, such as an HTML page, so parsing must not throw; the result is
    // used just for the log line.
    const auto json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (!json.is_object()) return "unknown";
    const auto error = json.find("error");
    if (error == json.end() || !error->is_object()) return "unknown";
    const auto status = error->find("status");
    return status != error->end() && status->is_string() ? status->get<std::string>() : "unknown";
}

// The user id as one path segment. An id that would change the path's shape cannot be used.
std::optional<std::string> userSegment(const std::string &userID) {
    // Percent-encoding leaves dots unchanged, so "." and ".." would act as relative path segments
    // and are refused here. An ordinary id such as "a b" becomes "a%20b".
    if (userID.empty() || userID == "." || userID == ".." || userID.find_first_of("/?#") != std::string::npos)
        return std::nullopt;
    return QUrl::toPercentEncoding(QString::fromStdString(userID)).toStdString();
}

}  // namespace

// The user, defaults and clock are kept as plain pointers and must outlive the registry and its
// running tasks; the HTTP client is shared.
EndpointRegistry::EndpointRegistry(std::shared_ptr<http::HttpClient> session, std::string projectID, Places places,
                                   AccountUser &user, defaults::Defaults &defaults, async::Clock &clock)
    : m_session(std::move(session)), m_projectID(std::move(projectID)), m_places(std::move(places)), m_user(&user),
      m_defaults(&defaults), m_clock(&clock) {}

// The signed-in user is compared with the requested one before a token is asked for, so an
// operation started for one account does not begin with the token of another after a switch.
// Nobody signed in is refused in the same way.
QCoro::Task<std::string> EndpointRegistry::idToken(std::stop_token stop, const std::string &userID) const {
    const auto current = m_user->currentUserID();
    if (!current || *current != userID) throw EndpointRegistryError(Case::invalidResponse);
    co_return co_await m_user->idToken(stop);
}

http::HttpRequest EndpointRegistry::request(QByteArray method, std::string url, const std::string &token) const {
    http::HttpRequest r;
    r.method = std::move(method);
    r.url = QString::fromStdString(url);
    r.timeout = kRequestTimeout;
    r.headers.emplace_back("Authorization", "Bearer " + QByteArray::fromStdString(token));
    return r;
}

// Makes up to three attempts, waiting one second after the first and two after the second. The
// request is held by value and passed to each attempt unchanged, so it must be one that can be
// repeated. A returned response may still carry an error status, even a 429 or 5xx from the last
// attempt, so callers have to check it.
QCoro::Task<http::HttpResponse> EndpointRegistry::performDirectoryRequest(std::stop_token stop,
                                                                          http::HttpRequest request) const {
    std::optional<http::HttpError> transportError;  // the most recent one
    std::optional<http::HttpResponse> answer;
    bool lastWasTransport = false;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        try {
            auto response = co_await m_session->send(request, stop);
            if (!retriedStatus(response.status)) co_return response;
            answer = std::move(response);
            lastWasTransport = false;
        } catch (const http::HttpError &e) {
            // A cancellation ends the loop at once; repeating it would keep working for a caller
            // that has given up.
            if (stop.stop_requested() || e.kind() == http::HttpError::Kind::Cancelled) throw;
            transportError = e;
            lastWasTransport = true;
        }
        // The wait stands outside the handler because co_await is not allowed inside a catch
        // block.
        if (attempt < kAttempts) co_await m_clock->sleepFor(stop, std::chrono::seconds(attempt));
    }
    // The log describes the last attempt, and the flag is needed for that because both an error
    // and an answer may have been recorded. One of them is always set here, since each completed
    // attempt stores one.
    if (lastWasTransport) {
        qCCritical(log::hostDirectory, "Firebase %s transport error: %s", "host_directory",
                   http::kindName(transportError->kind()));
    } else {
        qCCritical(log::hostDirectory, "Firebase %s HTTP %ld, provider code %s", "host_directory", long(answer->status),
                   providerCode(answer->body).c_str());
    }
    // A transport error from any attempt takes precedence over an HTTP answer. With a timeout
    // first and two 503 answers after it, the log reports 503 and the caller receives the timeout.
    if (transportError) throw *transportError;
    co_return std::move(*answer);
}

// The parameters are taken by value because the coroutine uses them after suspending, when a
// caller's temporaries could be gone.
QCoro::Task<> EndpointRegistry::publishHostEndpoint(std::stop_token stop, Url url, Uuid hostDeviceID,
                                                    std::string displayName, std::string userID) const {
    const auto token = co_await idToken(stop, userID);
    // The same lower-case text names the document and fills its hostDeviceId field, which is what
    // makes listHosts treat the document as canonical.
    const auto hostId = hostDeviceID.toLowerString();
    auto r = request("PATCH", appendServicePath(m_places.accountServiceBaseURL, "v1/me/hosts/" + hostId), token);
    r.headers.emplace_back("Content-Type", "application/json");
    // The version is the string "2" because this typed format writes 64-bit integers as JSON
    // strings.
    const Json fields{{"endpoint", {{"stringValue", url.text()}}},
                      {"hostDeviceId", {{"stringValue", hostId}}},
                      {"displayName", {{"stringValue", displayName}}},
                      {"schemaVersion", {{"integerValue", "2"}}}};
    r.body = QByteArray::fromStdString(protocol::dumpJson(Json{{"fields", fields}}));
    const auto response = co_await performDirectoryRequest(stop, std::move(r));
    if (!success(response.status)) throw EndpointRegistryError(Case::invalidResponse);
}

QCoro::Task<std::vector<RegisteredHostEndpoint>> EndpointRegistry::listHosts(std::stop_token stop,
                                                                            std::string userID) const {
    const auto token = co_await idToken(stop, userID);
    const auto response = co_await performDirectoryRequest(
        stop, request("GET", appendServicePath(m_places.accountServiceBaseURL, "v1/me/hosts"), token));
    if (!success(response.status)) throw EndpointRegistryError(Case::invalidResponse);
    const Json body = protocol::parseJson(response.body.toStdString());
    if (!body.is_object()) throw EndpointRegistryError(Case::invalidResponse);

    // Stays null when the answer has no "documents" list; the loop is then skipped, and an empty
    // list is cached and returned.
    const Json *documents = nullptr;
    if (const auto it = body.find("documents");
        it != body.end() && it->is_array() && std::all_of(it->begin(), it->end(), [](const Json &d) { return d.is_object(); }))
        documents = &*it;

    // Several documents can describe one host. The one whose id equals the host id wins wherever
    // it stands in the list; among others, the later one replaces the earlier. If "primary" and
    // the host's own document both name host A, the own document is kept in either order.
    std::map<Uuid, RegisteredHostEndpoint> byHost;
    std::set<Uuid> hasCanonical;
    for (std::size_t i = 0; documents && i < documents->size(); ++i) {
        const Json &document = (*documents)[i];
        const auto record = readDocument(document);
        if (!record) {
            // One broken document must not hide every other host of the account.
            qCWarning(log::hostDirectory, "Skipping host directory document %zu: it is not a readable endpoint record", i);
            continue;
        }
        const auto id = record->hostDeviceID;
        const bool canonical = documentId(document) == id.toLowerString();
        if (!canonical && hasCanonical.contains(id)) continue;
        if (canonical) hasCanonical.insert(id);
        byHost.insert_or_assign(id, *record);
    }
    std::vector<RegisteredHostEndpoint> hosts;
    for (auto &[id, record] : byHost) hosts.push_back(std::move(record));
    // Ordering by the id's text gives callers the same sequence whatever order the service
    // answered in.
    std::sort(hosts.begin(), hosts.end(), [](const auto &a, const auto &b) {
        return a.hostDeviceID.toString() < b.hostDeviceID.toString();
    });
    // Reached only after a successful answer, so a failed listing leaves the earlier cached list
    // in place.
    cacheHosts(hosts, userID);
    co_return hosts;
}

void EndpointRegistry::cacheHosts(const std::vector<RegisteredHostEndpoint> &hosts, const std::string &userID) const {
    m_defaults->setData(cacheKey(userID), QByteArray::fromStdString(protocol::dumpJson(protocol::encode(hosts))));
}

// Does no network work and reports unreadable data as an empty list. Any cached entry decides the
// result, even an empty or undecodable one; the recovery file is considered only when the user has
// no entry at all.
std::vector<RegisteredHostEndpoint> EndpointRegistry::cachedHosts(const std::string &userID) const {
    if (const auto cached = m_defaults->data(cacheKey(userID))) {
        try {
            return protocol::decode<std::vector<RegisteredHostEndpoint>>(protocol::parseJson(cached->toStdString()),
                                                                         JsonPath());
        } catch (const protocol::DecodingError &) {
            return {};
        }
    }
    if (!m_places.applicationSupportDir) return {};
    QFile file(*m_places.applicationSupportDir + "/" + kRecoveryFileName);
    if (!file.open(QIODevice::ReadOnly)) return {};
    try {
        auto recovery = protocol::decode<HostDirectoryRecovery>(protocol::parseJson(file.readAll().toStdString()), JsonPath());
        if (recovery.userID != userID) return {};
        // Copying the recovered hosts into the defaults lets the next call answer from there
        // without opening the file.
        cacheHosts(recovery.hosts, userID);
        // A member of a local object is not moved implicitly on return, so the move is written
        // out.
        return std::move(recovery.hosts);
    } catch (const protocol::DecodingError &) {
        return {};
    }
}

// Reads the "primary" document first and deletes it only when it names this host, so another
// host's record is left alone. Finding no document, or one without a readable matching id, ends
// the call normally.
QCoro::Task<> EndpointRegistry::removeLegacyPrimaryHost(std::stop_token stop, Uuid hostDeviceID,
                                                        std::string userID) const {
    const auto token = co_await idToken(stop, userID);
    const auto segment = userSegment(userID);
    if (!segment) throw EndpointRegistryError(Case::invalidResponse);
    const auto path = "v1/projects/" + m_projectID + "/databases/(default)/documents/users/" + *segment + "/hosts/primary";
    auto r = request("GET", appendServicePath(m_places.documentStoreBaseURL, path), token);
    // Passes a copy, because the same request, with its URL and token, is turned into the DELETE
    // below.
    const auto found = co_await performDirectoryRequest(stop, r);
    if (found.status == 404) co_return;
    if (!success(found.status)) throw EndpointRegistryError(Case::invalidResponse);

    const Json body = protocol::parseJson(found.body.toStdString());
    if (!body.is_object()) co_return;
    const auto fields = body.find("fields");
    if (fields == body.end() || !fields->is_object()) co_return;
    const auto hostId = stringField(*fields, "hostDeviceId");
    // An id that does not parse gives an empty optional, which never equals a Uuid, so such a
    // record is kept.
    if (!hostId || Uuid::parse(*hostId) != hostDeviceID) co_return;  // the record names another Mac

    r.method = "DELETE";
    r.body.reset();
    const auto removed = co_await performDirectoryRequest(stop, std::move(r));
    if (!success(removed.status)) throw EndpointRegistryError(Case::invalidResponse);
}

}  // namespace tolvan::account
