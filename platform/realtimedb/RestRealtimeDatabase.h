#pragma once
#include "async/TaskScope.h"
#include "core/EventStreamParser.h"
#include "realtimedb/RealtimeDatabase.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

class QNetworkReply;

namespace tolvan::async {
class Clock;
}
namespace tolvan::http {
class HttpClient;
}

namespace tolvan::realtimedb {

// The realtime database over its REST protocol: PUT, PATCH and DELETE on "<base>/<path>.json"
// with the signed-in user's ID token as "auth" and "print=silent", and observers as streaming
// GETs of server-sent events ("put", "patch", "keep-alive", "cancel", "auth_revoked") merged
// into a tree of their own. A write refused for its token is sent once more with a refreshed
// one; a write the rules refuse is not. A dropped stream comes back after a second with a token
// asked for anew (refreshed after "auth_revoked" or a refusal for its token); one that the rules
// refuse or cancel, or whose refreshed token is refused too, ends, and is logged. The streams
// of one instance share its connections to the service, at most six at a time (Qt's limit per
// host): a seventh waits until one ends. Main thread.
class RestRealtimeDatabase : public QObject, public RealtimeDatabase {
public:
    // The user's ID token; `forceRefresh` asks for a new one. Throws when there is none.
    using TokenSource = std::function<QCoro::Task<QString>(std::stop_token stop, bool forceRefresh)>;
    // A stream quiet for this long is taken for dropped (the service sends keep-alives every 30 s).
    static constexpr std::chrono::seconds kStreamSilence{75};
    static constexpr std::chrono::seconds kReconnectDelay{1};
    // The longest event a stream takes: a snapshot of the largest tree the database lets one user
    // keep (64 documents of 64 KiB) with its framing, and room to spare. A longer one drops the stream.
    static constexpr std::size_t kMaxEventBytes = 5 * 1024 * 1024;

    // `baseUrl` without a trailing slash; `http` and `clock` must outlive the database.
    RestRealtimeDatabase(QString baseUrl, http::HttpClient &http, async::Clock &clock, TokenSource tokens,
                         QList<QSslCertificate> extraCaCertificates = {});
    ~RestRealtimeDatabase() override;

    void setValue(const std::string &path, const Value &value, Completion completion) override;
    void updateChildren(const std::string &path, const Value &children, Completion completion) override;
    void removeValue(const std::string &path, Completion completion) override;
    Handle observeValue(const std::string &path, Observer observer) override;
    void removeObserver(Handle handle) override;

    // Observers whose stream is open at the moment.
    std::size_t openStreams() const;

private:
    struct Watch {
        std::vector<std::string> path;
        Observer observer;
        protocol::RealtimeTree tree;
        std::optional<Value> delivered;
        protocol::EventStreamParser parser;
        QPointer<QNetworkReply> reply;
        bool refreshToken = false;  // the next connection asks for a refreshed token
        bool tokenRefreshed = false;  // the connection now under way has one
        bool ended = false;
        std::uint64_t silenceTimer = 0;
        std::uint64_t reconnectTimer = 0;
    };

    void write(QByteArray method, const std::string &path, std::optional<Value> body, Completion completion);
    QCoro::Task<> sendWrite(std::stop_token stop, QByteArray method, QString url, std::optional<QByteArray> body,
                            Completion completion);
    QString urlOf(const std::vector<std::string> &path) const;
    void connectWatch(Handle handle);
    QCoro::Task<> openStream(std::stop_token stop, Handle handle);
    void onStreamData(Handle handle);
    void onStreamFinished(Handle handle, QNetworkReply *reply);
    void armSilence(Handle handle);
    void scheduleReconnect(Handle handle, std::chrono::nanoseconds after);
    void endWatch(Handle handle, const char *why);

    QString m_base;
    http::HttpClient &m_http;
    async::Clock &m_clock;
    TokenSource m_tokens;
    QList<QSslCertificate> m_extraCa;
    QNetworkAccessManager m_manager;
    std::map<Handle, Watch> m_watches;
    Handle m_next = 1;
    async::TaskScope m_tasks;
};

}  // namespace tolvan::realtimedb
