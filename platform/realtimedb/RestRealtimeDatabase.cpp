/*
 * Reaches the realtime database over HTTP: a write is a single request, repeated at most once with
 * a refreshed token, while an observer holds a long-lived event stream. An observer goes round a
 * loop: openStream gets a token and connects, onStreamData applies events to the watch's tree and
 * calls the observer, and onStreamFinished either schedules another connection or ends the watch.
 * The watches live in one map keyed by handle. An entry can vanish during a token wait, a timer or
 * an observer's callback, so code that resumes looks its handle up again instead of keeping a
 * reference.
 */
#include "realtimedb/RestRealtimeDatabase.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "http/HttpClient.h"
#include "http/HttpError.h"
#include "log/Log.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

namespace tolvan::realtimedb {
namespace {

// The service's text of a refusal: {"error": "..."}, else the status.
std::string errorText(const QByteArray &body, int status) {
    // Parsing does not throw: a body that is not JSON fails the object check and falls through to
    // the sentence with the status, such as "The realtime database answered 503."
    const auto parsed = Value::parse(body.toStdString(), nullptr, false);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
        return parsed["error"].get<std::string>();
    }
    return "The realtime database answered " + std::to_string(status) + ".";
}

// A refusal that a new token may cure, as opposed to one by the rules.
bool refusedForToken(int status, const std::string &text) { return status == 401 && text != "Permission denied"; }

}  // namespace

RestRealtimeDatabase::RestRealtimeDatabase(QString baseUrl, http::HttpClient &http, async::Clock &clock,
                                           TokenSource tokens, QList<QSslCertificate> extraCaCertificates)
    : m_base(std::move(baseUrl)),
      m_http(http),
      m_clock(clock),
      m_tokens(std::move(tokens)),
      m_extraCa(std::move(extraCaCertificates)) {}

RestRealtimeDatabase::~RestRealtimeDatabase() {
    for (auto &[handle, watch] : m_watches) {
        m_clock.cancelTimer(watch.silenceTimer);
        m_clock.cancelTimer(watch.reconnectTimer);
        if (watch.reply) {
            // abort() emits finished, so the reply is disconnected first; otherwise
            // onStreamFinished would run and schedule a reconnect during destruction.
            watch.reply->disconnect(this);
            watch.reply->abort();
            watch.reply->deleteLater();
        }
    }
}

QString RestRealtimeDatabase::urlOf(const std::vector<std::string> &path) const {
    QString url = m_base;
    for (const auto &segment : path) {
        // Each segment is encoded by itself, so the slashes between them stay separators: "a b"
        // and "c" append "/a%20b/c.json" to the base.
        url += '/' + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(segment)));
    }
    return url + ".json";
}

void RestRealtimeDatabase::setValue(const std::string &path, const Value &value, Completion completion) {
    write("PUT", path, value, std::move(completion));
}

void RestRealtimeDatabase::updateChildren(const std::string &path, const Value &children, Completion completion) {
    write("PATCH", path, children, std::move(completion));
}

void RestRealtimeDatabase::removeValue(const std::string &path, Completion completion) {
    write("DELETE", path, std::nullopt, std::move(completion));
}

void RestRealtimeDatabase::write(QByteArray method, const std::string &path, std::optional<Value> body,
                                 Completion completion) {
    const auto segments = protocol::splitPath(path);
    if (!segments) {
        // Reported on a later turn, like every other completion.
        QMetaObject::invokeMethod(
            this,
            [completion, path] {
                completion(std::make_exception_ptr(RealtimeDatabaseError(400, "Invalid path: " + path)));
            },
            Qt::QueuedConnection);
        return;
    }
    std::optional<QByteArray> bytes;
    // Strings that are not valid UTF-8 get replacement characters instead of making dump throw. A
    // null value is sent as the text "null", whereas a DELETE has no body at all.
    if (body) bytes = QByteArray::fromStdString(body->dump(-1, ' ', false, Value::error_handler_t::replace));
    m_tasks.spawn([this, method, url = urlOf(*segments), bytes, completion](std::stop_token stop) {
        return sendWrite(stop, method, url, bytes, completion);
    });
}

// Parameters are taken by value because the coroutine goes on after its caller has returned.
QCoro::Task<> RestRealtimeDatabase::sendWrite(std::stop_token stop, QByteArray method, QString url,
                                              std::optional<QByteArray> body, Completion completion) {
    std::exception_ptr error;
    try {
        for (int attempt = 0;; ++attempt) {
            // The first attempt takes the token as it is, and the second asks for a refreshed one.
            // A 401 other than "Permission denied" on attempt 0 leads to attempt 1; the same
            // answer there is reported as the error.
            const QString token = co_await m_tokens(stop, attempt > 0);
            http::HttpRequest request;
            request.method = method;
            // Asks the database not to echo the written data; its empty 204 answer falls in the
            // success range below.
            request.url = url + "?print=silent";
            if (!token.isEmpty()) request.url += "&auth=" + QString::fromLatin1(QUrl::toPercentEncoding(token));
            request.body = body;
            if (body) request.headers.emplace_back("Content-Type", "application/json");
            const auto response = co_await m_http.send(request, stop);
            if (response.status >= 200 && response.status < 300) break;
            const auto text = errorText(response.body, response.status);
            if (attempt == 0 && refusedForToken(response.status, text)) continue;
            error = std::make_exception_ptr(RealtimeDatabaseError(response.status, text));
            break;
        }
    } catch (const async::Cancelled &) {
        throw;  // the database is going: nobody waits for the answer
    } catch (...) {
        // Failures of the token source or the transport reach the caller as they were thrown.
        error = std::current_exception();
    }
    // Outside the try block, so an exception from the completion itself is not mistaken for a
    // failed write and the completion is not called twice.
    completion(error);
}

// An invalid path still yields a handle; its watch is marked as ended, opens no stream and stays
// until removeObserver.
RealtimeDatabase::Handle RestRealtimeDatabase::observeValue(const std::string &path, Observer observer) {
    const Handle handle = m_next++;
    auto &watch = m_watches[handle];
    watch.observer = std::move(observer);
    const auto segments = protocol::splitPath(path);
    if (!segments) {
        endWatch(handle, "its path is not valid");
        return handle;
    }
    watch.path = *segments;
    connectWatch(handle);
    return handle;
}

void RestRealtimeDatabase::removeObserver(Handle handle) {
    const auto found = m_watches.find(handle);
    if (found == m_watches.end()) return;
    m_clock.cancelTimer(found->second.silenceTimer);
    m_clock.cancelTimer(found->second.reconnectTimer);
    if (auto reply = found->second.reply) {
        // Disconnected before the abort, whose finished signal would otherwise schedule a
        // reconnect for the watch being removed.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_watches.erase(found);
}

// A watch that is waiting for a token or for its reconnect has no reply and is not counted.
std::size_t RestRealtimeDatabase::openStreams() const {
    std::size_t open = 0;
    for (const auto &[handle, watch] : m_watches) open += watch.reply ? 1 : 0;
    return open;
}

void RestRealtimeDatabase::connectWatch(Handle handle) {
    m_tasks.spawn([this, handle](std::stop_token stop) { return openStream(stop, handle); });
}

QCoro::Task<> RestRealtimeDatabase::openStream(std::stop_token stop, Handle handle) {
    bool refresh = false;
    if (const auto found = m_watches.find(handle); found != m_watches.end()) refresh = found->second.refreshToken;
    QString token;
    try {
        token = co_await m_tokens(stop, refresh);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &e) {
        qCWarning(log::directPeer) << "A realtime database observer has no ID token:" << e.what();
        // Having no token is not final. The refresh flag is cleared only after a token has
        // arrived, so the next try asks for the same kind of token.
        scheduleReconnect(handle, kReconnectDelay);
        co_return;
    }
    // Looked up only after the wait, during which the observer may have been removed.
    const auto found = m_watches.find(handle);
    if (found == m_watches.end() || found->second.ended) co_return;
    auto &watch = found->second;
    // Remembers that this stream runs on a refreshed token, so that another token refusal ends the
    // watch instead of refreshing for ever.
    watch.tokenRefreshed = refresh;
    watch.refreshToken = false;
    QString url = urlOf(watch.path);
    if (!token.isEmpty()) url += "?auth=" + QString::fromLatin1(QUrl::toPercentEncoding(token));
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Accept", "text/event-stream");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Redirects are followed, but not from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (!m_extraCa.isEmpty()) {
        // The extra certificates are added to the default configuration, so the usual authorities
        // still count.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_extraCa);
        request.setSslConfiguration(tls);
    }
    // A new parser for each connection, so that half an event left by a dropped stream is not
    // joined to the new stream's bytes.
    watch.parser = protocol::EventStreamParser(kMaxEventBytes);
    auto *reply = m_manager.get(request);
    watch.reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, handle] { onStreamData(handle); });
    // The reply is captured so that the slot can tell this stream's end from that of a later one
    // for the same handle.
    connect(reply, &QNetworkReply::finished, this, [this, handle, reply] { onStreamFinished(handle, reply); });
    armSilence(handle);
}

// Restarts the silence timer, both when a stream is opened and when data arrives. A server that
// accepts the connection but never answers is therefore caught as well as one that falls quiet
// later.
void RestRealtimeDatabase::armSilence(Handle handle) {
    const auto found = m_watches.find(handle);
    if (found == m_watches.end()) return;
    m_clock.cancelTimer(found->second.silenceTimer);
    found->second.silenceTimer = m_clock.startTimer(kStreamSilence, [this, handle] {
        const auto watch = m_watches.find(handle);
        if (watch != m_watches.end() && watch->second.reply) watch->second.reply->abort();  // finished reconnects
    });
}

void RestRealtimeDatabase::onStreamData(Handle handle) {
    auto found = m_watches.find(handle);
    if (found == m_watches.end() || !found->second.reply) return;
    QNetworkReply *reply = found->second.reply;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) return;  // a refusal: its body is read when it has finished
    armSilence(handle);
    const QByteArray bytes = reply->readAll();
    const auto events = found->second.parser.feed(std::string_view(bytes.constData(), bytes.size()));
    // Events from this batch are dropped with the stream. The abort leads to onStreamFinished,
    // which reconnects with a new parser after the usual delay.
    if (found->second.parser.failed()) {
        reply->abort();
        return;
    }
    for (const auto &raw : events) {
        found = m_watches.find(handle);  // an observer may have removed itself
        if (found == m_watches.end()) return;
        auto &watch = found->second;
        const auto event = protocol::RealtimeStreamEvent::read(raw);
        if (!event) continue;
        using Kind = protocol::RealtimeStreamEvent::Kind;
        if (event->kind == Kind::keepAlive) continue;
        if (event->kind == Kind::cancel) return endWatch(handle, "the database cancelled it");
        if (event->kind == Kind::authRevoked) {
            // Set before the abort, because onStreamFinished reads it to choose an immediate
            // reconnect over a delayed one.
            watch.refreshToken = true;
            watch.reply->abort();  // finished reconnects
            return;
        }
        event->applyTo(watch.tree);
        // Nothing has been delivered at first, so the first value goes out even when it is null.
        // The delivered value outlives a reconnect, so a new stream that brings the same data does
        // not call the observer again.
        if (watch.delivered && *watch.delivered == watch.tree.root()) continue;
        watch.delivered = watch.tree.root();
        const Value snapshot = watch.tree.root();
        watch.observer(snapshot);
    }
}

void RestRealtimeDatabase::onStreamFinished(Handle handle, QNetworkReply *reply) {
    reply->deleteLater();
    const auto found = m_watches.find(handle);
    // A reply that is no longer the watch's current one is only deleted.
    if (found == m_watches.end() || found->second.reply != reply) return;
    auto &watch = found->second;
    m_clock.cancelTimer(watch.silenceTimer);
    watch.reply = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 401 || status == 403) {
        const auto text = errorText(reply->readAll(), status);
        // A 403, or a 401 with "Permission denied", is final because a new token would not change
        // it. Another 401 earns one immediate reconnect with a refreshed token, and if that stream
        // is refused in the same way the watch ends.
        if (!refusedForToken(status, text)) return endWatch(handle, "the database refused it");
        if (watch.tokenRefreshed) return endWatch(handle, "the database refused its refreshed token");
        watch.refreshToken = true;
        return scheduleReconnect(handle, std::chrono::nanoseconds(0));
    }
    // These statuses would come back on every try, while others, such as 503, are retried after
    // the delay.
    if (status == 400 || status == 404 || status == 405) return endWatch(handle, "the database refused it");
    // Dropped, refused for load, or ended by auth_revoked: again, with a token asked for anew.
    scheduleReconnect(handle, watch.refreshToken ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(kReconnectDelay));
}

void RestRealtimeDatabase::scheduleReconnect(Handle handle, std::chrono::nanoseconds after) {
    const auto found = m_watches.find(handle);
    if (found == m_watches.end() || found->second.ended) return;
    // Keeps at most one reconnect timer per watch.
    m_clock.cancelTimer(found->second.reconnectTimer);
    if (after <= std::chrono::nanoseconds(0)) {
        // Goes through the event queue so that the new stream is not opened inside the old one's
        // finished slot. The queued call cannot be cancelled like a timer, so it checks that the
        // watch still exists.
        QMetaObject::invokeMethod(
            this, [this, handle] { if (m_watches.contains(handle)) connectWatch(handle); }, Qt::QueuedConnection);
        return;
    }
    found->second.reconnectTimer = m_clock.startTimer(after, [this, handle] {
        if (m_watches.contains(handle)) connectWatch(handle);
    });
}

void RestRealtimeDatabase::endWatch(Handle handle, const char *why) {
    const auto found = m_watches.find(handle);
    if (found == m_watches.end()) return;
    // The entry stays in the map, so the handle can still be removed, and the flag makes
    // scheduleReconnect and openStream turn back.
    found->second.ended = true;
    qCWarning(log::directPeer) << "A realtime database observer ended:" << why;
}

}  // namespace tolvan::realtimedb
