#include "RealtimeDatabaseService.h"

#include "RealtimeKeys.h"

#include "httpd/HttpRequest.h"
#include "httpd/HttpResponse.h"

#include <QCryptographicHash>
#include <QUrlQuery>

#include <algorithm>
#include <memory>

namespace tolvan::cloud {
namespace {

using httpd::HttpResponse;
using protocol::RealtimeValue;
using Path = std::vector<std::string>;

constexpr std::string_view kPrefix = "/realtimedb/";
constexpr std::string_view kFaultPath = "/realtimedb-faults";
constexpr std::string_view kRoot = "directSessions";
// The deepest a value may lie below the root, its path included.
constexpr std::size_t kMaxDepth = 32;

constexpr const char *kBadData = "Invalid data; couldn't parse JSON object, array, or value.";
constexpr const char *kBadUpdate =
    "Invalid data; couldn't parse JSON object. Are you sending a JSON object with valid key names?";
constexpr const char *kInternalError = "Internal server error.";
// A write counts one unit of the account's writes, and one more for each of these it brings or
// stores.
constexpr std::size_t kWriteUnitBytes = 8 * 1024;
// Events a stream may have waiting behind its snapshot: more than a tree's worth of changes
// means its client does not take them.
constexpr std::size_t kMaxWaitingBytes = 1024 * 1024;

HttpResponse failure(int status, const std::string &text) {
    return HttpResponse::json(status, nlohmann::ordered_json{{"error", text}});
}

HttpResponse permissionDenied() { return failure(401, "Permission denied"); }

HttpResponse textAnswer(int status, std::string text) {
    return {status, {{"Content-Type", "application/json"}}, std::move(text)};
}

// The service's ETag of a value's text: that of no value, or a digest of the value.
std::string etagOf(const std::string &text) {
    if (text == "null") return "null_etag";
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1).toBase64().toStdString();
}

// An answer of `text` with its ETag.
HttpResponse withEtag(int status, std::string text) {
    auto tag = etagOf(text);
    auto response = textAnswer(status, std::move(text));
    response.headers.emplace_back("ETag", std::move(tag));
    return response;
}

// The ".json" path of a request below the prefix as segments; none when it is not one.
std::optional<Path> pathOf(const httpd::HttpRequest &request) {
    if (!request.path.starts_with(kPrefix) || !request.path.ends_with(".json")) return std::nullopt;
    const std::string raw = request.path.substr(kPrefix.size() - 1, request.path.size() - kPrefix.size() + 1 - 5);
    const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray::fromStdString(raw));
    return protocol::splitPath(decoded.toStdString());
}

Path below(const Path &path) { return Path(path.begin() + 2, path.end()); }

bool wantsEtag(const httpd::HttpRequest &request) {
    return request.header("x-firebase-etag").value_or("") == "true";
}

}  // namespace

RealtimeDatabaseService::RealtimeDatabaseService(const QString &dataDir, Settings settings, async::Clock &clock)
    : m_settings(std::move(settings)),
      m_clock(clock),
      m_identityKeys(dataDir),
      m_documents(dataDir + "/realtimedb", m_settings.documents, nowMs()),
      m_writes(m_settings.writes) {
    m_keepAliveTimer = m_clock.startTimer(m_settings.keepAlive, [this] { keepAlive(); });
    armSweep();
}

RealtimeDatabaseService::~RealtimeDatabaseService() {
    m_clock.cancelTimer(m_keepAliveTimer);
    if (m_sweepTimer) m_clock.cancelTimer(*m_sweepTimer);
    for (const auto timer : m_delayed) m_clock.cancelTimer(timer);
    for (auto &[uid, streams] : m_streams) {
        for (auto &s : streams) {
            m_clock.cancelTimer(s.expiry);
            s.stream.close();
        }
    }
}

std::int64_t RealtimeDatabaseService::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.wallTime().time_since_epoch()).count();
}

bool RealtimeDatabaseService::serves(const httpd::HttpRequest &request) {
    return request.path.starts_with(kPrefix) || request.path == kFaultPath;
}

void RealtimeDatabaseService::handle(const httpd::HttpRequest &request, httpd::HttpResponder responder) {
    guarded(responder, [&] { serve(request, responder); });
}

// A storage failure ends only the request that met it: the server goes on, and the file holds
// what it held before.
void RealtimeDatabaseService::guarded(const httpd::HttpResponder &responder, const std::function<void()> &work) {
    try {
        work();
    } catch (const std::runtime_error &e) {
        qWarning("realtime database: %s", e.what());
        responder.send(failure(500, kInternalError));
    }
}

void RealtimeDatabaseService::serve(const httpd::HttpRequest &request, httpd::HttpResponder responder) {
    if (request.path == kFaultPath) {
        return responder.send(m_settings.faultSwitches ? faults(request) : failure(404, "Not found."));
    }
    const auto path = pathOf(request);
    if (!path) return responder.send(failure(400, "Invalid path: Invalid token in path"));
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
        if (expiresAt * 1000 <= nowMs()) return responder.send(failure(401, "Auth token is expired"));
        uid = (*claims)["sub"].get<std::string>();
    }
    // The rules: a user reads and writes their own signalling tree, and nothing else.
    if (uid.empty() || path->size() < 2 || (*path)[0] != kRoot || (*path)[1] != uid) {
        return responder.send(permissionDenied());
    }
    // What has expired is gone before anyone looks.
    if (const auto next = m_documents.nextExpiry(); next && *next <= nowMs()) removeExpired();
    if (request.method == "GET") {
        if (request.header("if-match")) {
            return responder.send(failure(400, "The 'if-match' header is not supported with GET, PATCH or POST requests"));
        }
        const auto accept = request.header("accept").value_or("");
        if (accept.find("text/event-stream") != std::string::npos) {
            return openStream(responder, uid, request.sourceAddress(m_settings.trustedProxies), expiresAt, *path);
        }
        auto text = m_documents.textAt(uid, below(*path));
        return responder.send(wantsEtag(request) ? withEtag(200, std::move(text)) : textAnswer(200, std::move(text)));
    }
    if (request.method == "PUT" || request.method == "PATCH" || request.method == "DELETE") {
        return write(request, responder, uid, *path);
    }
    HttpResponse refusal = failure(405, "Method not allowed.");
    refusal.headers.emplace_back("Allow", "GET, PUT, PATCH, DELETE");
    responder.send(refusal);
}

void RealtimeDatabaseService::write(const httpd::HttpRequest &request, httpd::HttpResponder responder,
                                    const std::string &uid, const Path &path) {
    // Every write costs the service, refused or not: counted before anything else is done with
    // it, and the more for the bytes it brings.
    if (!m_writes.take(uid, nowMs())) return responder.send(failure(429, kTooManyRequests));
    m_writes.charge(uid, std::int64_t(request.body.size() / kWriteUnitBytes), nowMs());
    const bool patch = request.method == "PATCH";
    const bool silent = QUrlQuery(QString::fromStdString(request.query)).queryItemValue("print") == "silent";
    if (const auto ifMatch = request.header("if-match")) {
        if (patch) {
            return responder.send(failure(400, "The 'if-match' header is not supported with GET, PATCH or POST requests"));
        }
        if (silent) {
            return responder.send(failure(400, "Mixing 'shallow', querying parameters or 'print=silent' and if-match or "
                                               "if-none-match requests is not supported"));
        }
        // The writer has seen another value than the one here now: it gets this one.
        auto current = m_documents.textAt(uid, below(path));
        if (etagOf(current) != *ifMatch) return responder.send(withEtag(412, std::move(current)));
    }
    RealtimeValue body;
    if (request.method != "DELETE") {
        if (request.body.empty()) return responder.send(failure(400, "No data supplied."));
        // Checked before parsing, which would recurse.
        if (path.size() >= kMaxDepth || !protocol::nestsAtMost(request.body, kMaxDepth - path.size())) {
            return responder.send(failure(400, kBadData));
        }
        body = RealtimeValue::parse(request.body, nullptr, false);
        if (body.is_discarded()) return responder.send(failure(400, kBadData));
        if (patch && !body.is_object()) return responder.send(failure(400, kBadUpdate));
        if (const auto place = refusedKeyPlace(request.body, patch)) {
            return responder.send(failure(400, "Invalid data; couldn't parse key beginning at " +
                                                   std::to_string(place->line) + ":" + std::to_string(place->column) +
                                                   ". Key value can't be empty or contain $ # [ ] / or ."));
        }
        if (patch) {
            for (const auto &[key, value] : body.items()) {
                const auto segments = protocol::splitPath(key);
                if (!segments || segments->empty()) return responder.send(failure(400, kBadUpdate));
            }
        }
    }
    const auto change = patch ? RealtimeChange::patch(path, std::move(body)) : RealtimeChange::put(path, std::move(body));

    switch (m_fault) {
    case Fault::none:
        break;
    case Fault::refuse:
        return responder.send(failure(503, "The database is unavailable."));
    case Fault::hold:
        m_held.push_back(responder);
        return;
    case Fault::delay: {
        const auto timer = std::make_shared<async::Clock::TimerId>();
        *timer = m_clock.startTimer(m_faultDelay, [this, timer, request, responder, uid, change] {
            m_delayed.erase(*timer);
            guarded(responder, [&] { responder.send(apply(request, uid, change)); });
        });
        m_delayed.insert(*timer);
        return;
    }
    }
    responder.send(apply(request, uid, change));
}

HttpResponse RealtimeDatabaseService::apply(const httpd::HttpRequest &request, const std::string &uid,
                                            const RealtimeChange &change) {
    const auto written = m_documents.write(uid, change, nowMs());
    // A small change to a large document costs what is stored, as the body did.
    if (written.storedBytes > request.body.size()) {
        m_writes.charge(uid, std::int64_t(written.storedBytes / kWriteUnitBytes - request.body.size() / kWriteUnitBytes),
                        nowMs());
    }
    switch (written.outcome) {
    case RealtimeDocuments::Outcome::refused:
        return permissionDenied();
    case RealtimeDocuments::Outcome::full:
        return failure(507, kFullText);
    case RealtimeDocuments::Outcome::written:
        break;
    }
    armSweep();
    tell(uid, change);
    if (QUrlQuery(QString::fromStdString(request.query)).queryItemValue("print") == "silent") {
        HttpResponse silent;
        silent.status = 204;
        return silent;
    }
    auto answer = textAnswer(200, change.dataText);
    if (wantsEtag(request) || request.header("if-match")) {
        answer.headers.emplace_back("ETag", etagOf(m_documents.textAt(uid, below(change.path))));
    }
    return answer;
}

void RealtimeDatabaseService::openStream(httpd::HttpResponder responder, const std::string &uid,
                                         const std::string &address, std::int64_t expiresAt, const Path &path) {
    if (const auto found = m_streams.find(uid);
        found != m_streams.end() && found->second.size() >= m_settings.maxStreamsPerUser) {
        return responder.send(failure(429, kTooManyStreams));
    }
    if (const auto found = m_addressStreams.find(address);
        found != m_addressStreams.end() && found->second >= m_settings.maxStreamsPerAddress) {
        return responder.send(failure(429, kTooManyStreams));
    }
    HttpResponse head;
    head.headers.emplace_back("Content-Type", "text/event-stream");
    head.headers.emplace_back("Cache-Control", "no-cache");
    const auto inside = below(path);
    // A document or less comes at once; a whole tree as its client takes it.
    std::optional<std::string> snapshot;
    std::optional<Snapshot> tree;
    if (inside.empty()) {
        tree = Snapshot{};
        for (auto &id : m_documents.documentIds(uid)) tree->documentIds.push_back(std::move(id));
    } else {
        snapshot = m_documents.textAt(uid, inside);
    }
    auto stream = responder.stream(head);
    if (!stream.isOpen()) return;
    const char *opening = "event: put\ndata: {\"path\":\"/\",\"data\":";
    if (!stream.write(snapshot ? realtimeEventFromText("put", {}, *snapshot) : opening)) return;
    auto &streams = m_streams[uid];
    const auto id = m_nextStreamId++;
    auto &added = streams.emplace_back(Stream{id, stream, path, address, 0, std::move(tree), {}, 0});
    ++m_addressStreams[address];
    // The stream ends with the token that opened it; the client comes back with a fresh one.
    const auto left = std::chrono::milliseconds(std::max<std::int64_t>(0, expiresAt * 1000 - nowMs()));
    added.expiry = m_clock.startTimer(left, [this, uid, id] {
        auto *s = streamOf(uid, id);
        if (!s) return;
        s->expiry = 0;
        // In the middle of a snapshot no event can be told; the client comes back all the same.
        if (!s->snapshot) s->stream.write("event: auth_revoked\ndata: \"credential is no longer valid\"\n\n");
        s->stream.close();
    });
    stream.onDrained(this, [this, uid, id] { sendWaiting(uid, id); });
    // Removed on a later turn: the connection may close in the middle of a write to the streams.
    stream.onClosed(this, [this, uid, id] {
        QMetaObject::invokeMethod(this, [this, uid, id] { closed(uid, id); }, Qt::QueuedConnection);
    });
    if (added.snapshot) sendWaiting(uid, id);
}

RealtimeDatabaseService::Stream *RealtimeDatabaseService::streamOf(const std::string &uid, std::uint64_t id) {
    const auto found = m_streams.find(uid);
    if (found == m_streams.end()) return nullptr;
    const auto stream = std::find_if(found->second.begin(), found->second.end(), [&](const Stream &s) { return s.id == id; });
    return stream == found->second.end() ? nullptr : &*stream;
}

void RealtimeDatabaseService::closed(const std::string &uid, std::uint64_t id) {
    const auto found = m_streams.find(uid);
    if (found == m_streams.end()) return;
    const auto stream = std::find_if(found->second.begin(), found->second.end(), [&](const Stream &s) { return s.id == id; });
    if (stream == found->second.end()) return;
    m_clock.cancelTimer(stream->expiry);
    if (const auto address = m_addressStreams.find(stream->address); address != m_addressStreams.end()) {
        if (--address->second == 0) m_addressStreams.erase(address);
    }
    found->second.erase(stream);
    if (found->second.empty()) m_streams.erase(found);
}

void RealtimeDatabaseService::send(Stream &stream, std::string event) {
    if (!stream.snapshot && stream.waiting.empty()) {
        stream.stream.write(event);
        return;
    }
    // Behind a snapshot: kept until the client has taken it, within the bound of what a client
    // that does not read may leave the service holding.
    stream.waitingBytes += event.size();
    stream.waiting.push_back(std::move(event));
    if (stream.waitingBytes > kMaxWaitingBytes) {
        stream.snapshot.reset();
        stream.waiting.clear();
        stream.waitingBytes = 0;
        stream.stream.close();
    }
}

void RealtimeDatabaseService::sendWaiting(const std::string &uid, std::uint64_t id) {
    auto *s = streamOf(uid, id);
    if (!s || s->stream.unsent() > 0 || !s->stream.isOpen()) return;
    if (auto &snapshot = s->snapshot) {
        // The next document that is still there, or the end of the tree.
        while (!snapshot->documentIds.empty()) {
            const auto documentId = std::move(snapshot->documentIds.front());
            snapshot->documentIds.pop_front();
            std::string text;
            try {
                text = m_documents.textAt(uid, {documentId});
            } catch (const std::runtime_error &e) {
                // The snapshot cannot be finished: the client comes back for another.
                qWarning("realtime database: %s", e.what());
                snapshot.reset();
                return s->stream.close();
            }
            if (text == "null") continue;
            s->stream.write((snapshot->opened ? ",\"" : "{\"") + documentId + "\":" + text);
            snapshot->opened = true;
            return;
        }
        s->stream.write(snapshot->opened ? "}}\n\n" : "null}\n\n");
        snapshot.reset();
        return;
    }
    if (s->waiting.empty()) return;
    const auto event = std::move(s->waiting.front());
    s->waiting.pop_front();
    s->waitingBytes -= event.size();
    s->stream.write(event);
}

void RealtimeDatabaseService::tell(const std::string &uid, const RealtimeChange &change) {
    const auto found = m_streams.find(uid);
    if (found == m_streams.end()) return;
    // Streams that watch the same place hear the same events, made once.
    std::map<Path, std::vector<std::string>> events;
    for (auto &s : found->second) {
        auto known = events.find(s.path);
        if (known == events.end()) known = events.emplace(s.path, change.eventsFor(s.path)).first;
        for (const auto &event : known->second) send(s, event);
    }
}

void RealtimeDatabaseService::keepAlive() {
    for (auto &[uid, streams] : m_streams) {
        for (auto &s : streams) {
            if (!s.snapshot && s.waiting.empty()) s.stream.write("event: keep-alive\ndata: null\n\n");
        }
    }
    m_keepAliveTimer = m_clock.startTimer(m_settings.keepAlive, [this] { keepAlive(); });
}

void RealtimeDatabaseService::removeExpired() {
    const auto now = nowMs();
    m_lastSweepMs = now;
    try {
        for (const auto &[uid, id] : m_documents.removeExpired(now)) {
            tell(uid, RealtimeChange::put({std::string(kRoot), uid, id}, RealtimeValue()));
        }
    } catch (const std::runtime_error &e) {
        qWarning("realtime database: expired documents stay until the next sweep: %s", e.what());
    }
    armSweep();
}

void RealtimeDatabaseService::armSweep() {
    const auto next = m_documents.nextExpiry();
    if (!next) return;
    const std::int64_t due = std::max(*next, m_lastSweepMs + m_settings.expirySweep.count());
    if (m_sweepTimer) {
        if (m_sweepDueMs <= due) return;
        m_clock.cancelTimer(*m_sweepTimer);
    }
    m_sweepDueMs = due;
    m_sweepTimer = m_clock.startTimer(std::chrono::milliseconds(std::max<std::int64_t>(0, due - nowMs())), [this] {
        m_sweepTimer.reset();
        removeExpired();
    });
}

HttpResponse RealtimeDatabaseService::faults(const httpd::HttpRequest &request) {
    if (request.method != "POST") return failure(405, "Method not allowed.");
    const auto body = RealtimeValue::parse(request.body, nullptr, false);
    const std::string mode = body.is_object() && body.value("mode", RealtimeValue()).is_string()
                                 ? body["mode"].get<std::string>()
                                 : "";
    if (mode == "drop-streams") {  // every open stream ends, as when the network drops
        for (auto &[uid, streams] : m_streams) {
            for (auto &s : streams) s.stream.close();
        }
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

}  // namespace tolvan::cloud
