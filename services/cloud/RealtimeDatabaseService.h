#pragma once
#include "TokenSigner.h"

#include "core/RealtimeTree.h"
#include "httpd/HttpConnection.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::cloud {

// The realtime database half of the cloud, below "/realtimedb/", speaking the database's REST
// protocol: PUT, PATCH (multi-path update) and DELETE on "<path>.json", GET for a value, and a
// GET with "Accept: text/event-stream" for a stream of "put" and "patch" events after a first
// snapshot, with "keep-alive" every 30 s and "auth_revoked" when the token expires. The ID
// token comes as the "auth" query parameter. The rules are those of the signalling tree: only
// "directSessions/<uid>" and below, only with a token whose "sub" is that uid; document ids and
// candidate keys lower-case UUIDs; documents bounded in size and depth. A bad or expired token
// is 401 with the service's error body, a refusal by the rules 401 "Permission denied". Open
// streams are bounded per user and overall, and the tree in size. The tree is kept in
// "<dataDir>/realtimedb/tree.json" across restarts. Test-only fault switches (delay, refuse,
// never complete) answer at "/realtimedb-faults" only when enabled. Main thread only.
class RealtimeDatabaseService : public QObject {
public:
    struct Settings {
        QString issuer;
        QString audience;
        bool faultSwitches = false;
        std::size_t maxStreamsPerUser = 16;
        std::size_t maxStreams = 512;
        std::size_t maxTreeBytes = 8 * 1024 * 1024;
        std::size_t maxDocumentBytes = 64 * 1024;
        std::size_t maxDocumentsPerUser = 64;
        std::chrono::milliseconds keepAlive{30'000};
    };

    // Throws std::runtime_error when the stored tree cannot be read.
    RealtimeDatabaseService(const QString &dataDir, Settings settings);
    ~RealtimeDatabaseService() override;

    static bool serves(const httpd::HttpRequest &request);
    void handle(const httpd::HttpRequest &request, httpd::HttpResponder responder);

private:
    struct Stream {
        httpd::HttpStream stream;
        std::string uid;
        std::vector<std::string> path;
        protocol::RealtimeValue last;
        std::unique_ptr<QTimer> expiry;
    };
    enum class Fault { none, delay, refuse, hold };

    void write(const httpd::HttpRequest &request, httpd::HttpResponder responder, const std::string &uid,
               const std::vector<std::string> &path);
    httpd::HttpResponse apply(const httpd::HttpRequest &request, const std::vector<std::string> &path,
                              const protocol::RealtimeValue &body);
    void openStream(const httpd::HttpRequest &request, httpd::HttpResponder responder, const std::string &uid,
                    std::int64_t expiresAt, const std::vector<std::string> &path);
    void tellStreams(const std::vector<std::string> &path, const protocol::RealtimeValue &data, bool patch);
    void keepAlive();
    httpd::HttpResponse faults(const httpd::HttpRequest &request);
    bool allowedByRules(const std::string &uid, const protocol::RealtimeValue &userTree) const;
    void persist();

    QString m_file;
    Settings m_settings;
    TokenSigner m_identityKeys;
    protocol::RealtimeTree m_tree;
    std::list<Stream> m_streams;
    QTimer m_keepAlive;
    Fault m_fault = Fault::none;
    std::chrono::milliseconds m_faultDelay{0};
    std::vector<httpd::HttpResponder> m_held;  // writes that never complete
};

}  // namespace tolvan::cloud
