#include "RealtimeDatabaseService.h"

#include "PrivateFiles.h"

#include "core/Uuid.h"
#include "httpd/HttpRequest.h"
#include "httpd/HttpResponse.h"

#include <QDateTime>
#include <QUrlQuery>

#include <stdexcept>

namespace tolvan::cloud {
namespace {

using httpd::HttpResponse;
using protocol::RealtimeValue;

constexpr std::string_view kPrefix = "/realtimedb/";
constexpr std::string_view kFaultPath = "/realtimedb-faults";
constexpr std::string_view kRoot = "directSessions";

HttpResponse failure(int status, const std::string &text) {
    return HttpResponse::json(status, nlohmann::ordered_json{{"error", text}});
}

HttpResponse permissionDenied() { return failure(401, "Permission denied"); }

bool isLowerCaseUuid(const std::string &text) {
    const auto parsed = protocol::Uuid::parse(text);
    return parsed && parsed->toLowerString() == text;
}

std::size_t depthOf(const RealtimeValue &value) {
    if (!value.is_object()) return 0;
    std::size_t deepest = 0;
    for (const auto &[key, child] : value.items()) deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
}

std::string joined(const std::vector<std::string> &path) {
    std::string out = "/";
    for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "/" : "") + path[i];
    return out;
}

std::string eventText(const char *type, const std::vector<std::string> &path, const RealtimeValue &data) {
    const RealtimeValue body{{"path", joined(path)}, {"data", data}};
    return std::string("event: ") + type + "\ndata: " + body.dump(-1, ' ', false, RealtimeValue::error_handler_t::replace) +
           "\n\n";
}

// The ".json" path of a request below the prefix as segments; none when it is not one.
std::optional<std::vector<std::string>> pathOf(const httpd::HttpRequest &request) {
    if (!request.path.starts_with(kPrefix) || !request.path.ends_with(".json")) return std::nullopt;
    const std::string raw = request.path.substr(kPrefix.size() - 1, request.path.size() - kPrefix.size() + 1 - 5);
    const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray::fromStdString(raw));
    return protocol::splitPath(decoded.toStdString());
}

}  // namespace

RealtimeDatabaseService::RealtimeDatabaseService(const QString &dataDir, Settings settings)
    : m_file(dataDir + "/realtimedb/tree.json"), m_settings(std::move(settings)), m_identityKeys(dataDir) {
    if (const auto stored = readFileBytes(m_file)) {
        auto tree = RealtimeValue::parse(stored->toStdString(), nullptr, false);
        if (tree.is_discarded()) throw std::runtime_error("the stored realtime database cannot be read");
        m_tree.set({}, tree);
    }
    connect(&m_keepAlive, &QTimer::timeout, this, &RealtimeDatabaseService::keepAlive);
    m_keepAlive.start(m_settings.keepAlive);
}

RealtimeDatabaseService::~RealtimeDatabaseService() {
    for (auto &s : m_streams) s.stream.close();
}

bool RealtimeDatabaseService::serves(const httpd::HttpRequest &request) {
    return request.path.starts_with(kPrefix) || request.path == kFaultPath;
}

void RealtimeDatabaseService::handle(const httpd::HttpRequest &request, httpd::HttpResponder responder) {
    if (request.path == kFaultPath) {
        return responder.send(m_settings.faultSwitches ? faults(request) : failure(404, "Not found."));
    }
    const auto path = pathOf(request);
    if (!path) return responder.send(failure(400, "Invalid path: the path must end in .json and name valid keys."));
    const QUrlQuery query(QString::fromStdString(request.query));
    const auto token = query.queryItemValue(QStringLiteral("auth"), QUrl::FullyDecoded).toUtf8();

    std::string uid;
    std::int64_t expiresAt = 0;
    if (!token.isEmpty()) {
        const auto claims = m_identityKeys.verify(token);
        if (!claims || claims->value("iss", "") != m_settings.issuer.toStdString() ||
            claims->value("aud", "") != m_settings.audience.toStdString() || !(*claims)["exp"].is_number_integer() ||
            !(*claims)["sub"].is_string() || (*claims)["sub"].get<std::string>().empty()) {
            return responder.send(failure(401, "Could not parse auth token."));
        }
        expiresAt = (*claims)["exp"].get<std::int64_t>();
        if (expiresAt <= QDateTime::currentSecsSinceEpoch()) {
            return responder.send(failure(401, "Auth token is expired"));
        }
        uid = (*claims)["sub"].get<std::string>();
    }
    // The rules: a user reads and writes their own signalling tree, and nothing else.
    if (uid.empty() || path->size() < 2 || (*path)[0] != kRoot || (*path)[1] != uid) {
        return responder.send(permissionDenied());
    }
    if (request.method == "GET") {
        const auto accept = request.header("accept").value_or("");
        if (accept.find("text/event-stream") != std::string::npos) {
            return openStream(request, responder, uid, expiresAt, *path);
        }
        return responder.send(HttpResponse::json(200, nlohmann::ordered_json(m_tree.at(*path))));
    }
    if (request.method == "PUT" || request.method == "PATCH" || request.method == "DELETE") {
        return write(request, responder, uid, *path);
    }
    HttpResponse refusal = failure(405, "Method not allowed.");
    refusal.headers.emplace_back("Allow", "GET, PUT, PATCH, DELETE");
    responder.send(refusal);
}

void RealtimeDatabaseService::write(const httpd::HttpRequest &request, httpd::HttpResponder responder,
                                    const std::string &uid, const std::vector<std::string> &path) {
    RealtimeValue body;
    if (request.method != "DELETE") {
        // Far deeper than any document may be; checked before parsing, which would recurse.
        if (!protocol::nestsAtMost(request.body, 32)) return responder.send(permissionDenied());
        body = RealtimeValue::parse(request.body, nullptr, false);
        if (body.is_discarded()) {
            return responder.send(failure(400, "Invalid data; couldn't parse JSON object, array, or value."));
        }
        if (request.method == "PATCH" && !body.is_object()) {
            return responder.send(failure(400, "Invalid data; couldn't parse JSON object."));
        }
    }
    // The rules judge the user's tree as the write would leave it.
    protocol::RealtimeTree user;
    user.set({}, m_tree.at({std::string(kRoot), uid}));
    const std::vector<std::string> below(path.begin() + 2, path.end());
    if (request.method == "PATCH") {
        for (const auto &[key, value] : body.items()) {
            if (!protocol::splitPath(key)) return responder.send(failure(400, "Invalid path in the update: " + key));
        }
        user.update(below, body);
    } else {
        user.set(below, body);
    }
    if (!allowedByRules(uid, user.root())) return responder.send(permissionDenied());
    const std::size_t before = m_tree.at({std::string(kRoot), uid}).dump().size();
    const std::size_t total = m_tree.root().dump().size();
    if (total - before + user.root().dump().size() > m_settings.maxTreeBytes) {
        return responder.send(failure(507, "The database is full."));
    }

    switch (m_fault) {
    case Fault::none:
        break;
    case Fault::refuse:
        return responder.send(failure(503, "The database is unavailable."));
    case Fault::hold:
        m_held.push_back(responder);
        return;
    case Fault::delay:
        QTimer::singleShot(m_faultDelay, this, [this, request, responder, path, body] {
            responder.send(apply(request, path, body));
        });
        return;
    }
    responder.send(apply(request, path, body));
}

HttpResponse RealtimeDatabaseService::apply(const httpd::HttpRequest &request, const std::vector<std::string> &path,
                                            const RealtimeValue &body) {
    const bool patch = request.method == "PATCH";
    if (patch) {
        m_tree.update(path, body);
    } else {
        m_tree.set(path, body);
    }
    tellStreams(path, body, patch);
    persist();
    const QUrlQuery query(QString::fromStdString(request.query));
    if (query.queryItemValue(QStringLiteral("print")) == QStringLiteral("silent")) {
        HttpResponse silent;
        silent.status = 204;
        return silent;
    }
    return HttpResponse::json(200, nlohmann::ordered_json(patch ? body : protocol::normalized(body)));
}

bool RealtimeDatabaseService::allowedByRules(const std::string &, const RealtimeValue &userTree) const {
    if (userTree.is_null()) return true;
    if (!userTree.is_object() || userTree.size() > m_settings.maxDocumentsPerUser) return false;
    for (const auto &[id, document] : userTree.items()) {
        if (!isLowerCaseUuid(id) || !document.is_object()) return false;
        if (depthOf(document) > 3 || document.dump().size() > m_settings.maxDocumentBytes) return false;
        for (const char *map : {"controllerCandidates", "hostCandidates"}) {
            const auto found = document.find(map);
            if (found == document.end()) continue;
            if (!found->is_object()) return false;
            for (const auto &[key, entry] : found->items()) {
                if (!isLowerCaseUuid(key)) return false;
            }
        }
    }
    return true;
}

void RealtimeDatabaseService::openStream(const httpd::HttpRequest &, httpd::HttpResponder responder,
                                         const std::string &uid, std::int64_t expiresAt,
                                         const std::vector<std::string> &path) {
    std::size_t ofUser = 0;
    for (const auto &s : m_streams) ofUser += s.uid == uid ? 1 : 0;
    if (ofUser >= m_settings.maxStreamsPerUser) return responder.send(failure(429, "Too many open streams."));
    if (m_streams.size() >= m_settings.maxStreams) return responder.send(failure(503, "Too many open streams."));

    HttpResponse head;
    head.headers.emplace_back("Content-Type", "text/event-stream");
    head.headers.emplace_back("Cache-Control", "no-cache");
    auto stream = responder.stream(head);
    if (!stream.isOpen()) return;
    const RealtimeValue current = m_tree.at(path);
    if (!stream.write(eventText("put", {}, current))) return;
    auto &entry = m_streams.emplace_back(Stream{stream, uid, path, current, std::make_unique<QTimer>()});
    const auto it = std::prev(m_streams.end());
    // The stream ends with the token that opened it; the client comes back with a fresh one.
    entry.expiry->setSingleShot(true);
    const auto left = std::max<std::int64_t>(0, expiresAt - QDateTime::currentSecsSinceEpoch());
    connect(entry.expiry.get(), &QTimer::timeout, this, [stream] {
        stream.write("event: auth_revoked\ndata: \"credential is no longer valid\"\n\n");
        stream.close();
    });
    entry.expiry->start(std::chrono::seconds(left));
    // Removed on a later turn: the connection may close in the middle of a write to the streams.
    stream.onClosed(this, [this, it] {
        QMetaObject::invokeMethod(this, [this, it] { m_streams.erase(it); }, Qt::QueuedConnection);
    });
}

void RealtimeDatabaseService::tellStreams(const std::vector<std::string> &path, const RealtimeValue &data, bool patch) {
    for (auto &s : m_streams) {
        if (!s.stream.isOpen()) continue;
        const RealtimeValue now = m_tree.at(s.path);
        if (now == s.last) continue;
        s.last = now;
        const bool below = path.size() >= s.path.size() && std::equal(s.path.begin(), s.path.end(), path.begin());
        if (below) {
            const std::vector<std::string> relative(path.begin() + static_cast<std::ptrdiff_t>(s.path.size()), path.end());
            s.stream.write(patch ? eventText("patch", relative, data) : eventText("put", relative, protocol::normalized(data)));
        } else {
            s.stream.write(eventText("put", {}, now));
        }
    }
}

void RealtimeDatabaseService::keepAlive() {
    for (auto &s : m_streams) s.stream.write("event: keep-alive\ndata: null\n\n");
}

HttpResponse RealtimeDatabaseService::faults(const httpd::HttpRequest &request) {
    if (request.method != "POST") return failure(405, "Method not allowed.");
    const auto body = RealtimeValue::parse(request.body, nullptr, false);
    const std::string mode = body.is_object() && body.value("mode", RealtimeValue()).is_string()
                                 ? body["mode"].get<std::string>()
                                 : "";
    if (mode == "drop-streams") {  // every open stream ends, as when the network drops
        for (auto &st : m_streams) st.stream.close();
        return HttpResponse::json(200, nlohmann::ordered_json{{"mode", mode}});
    }
    if (mode == "none") {
        m_fault = Fault::none;
        m_held.clear();  // their connections stay open until their clients give up
    } else if (mode == "delay" && body.value("delayMs", RealtimeValue()).is_number_unsigned()) {
        m_fault = Fault::delay;
        m_faultDelay = std::chrono::milliseconds(body["delayMs"].get<std::uint64_t>());
    } else if (mode == "refuse") {
        m_fault = Fault::refuse;
    } else if (mode == "hold") {
        m_fault = Fault::hold;
    } else {
        return failure(400, "mode must be none, delay (with delayMs), refuse, hold or drop-streams.");
    }
    return HttpResponse::json(200, nlohmann::ordered_json{{"mode", mode}});
}

void RealtimeDatabaseService::persist() {
    if (!writePrivateFile(m_file, QByteArray::fromStdString(m_tree.root().dump()))) {
        qWarning("tolvan-cloud: the realtime database could not be written to %s", qPrintable(m_file));
    }
}

}  // namespace tolvan::cloud
