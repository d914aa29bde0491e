#pragma once
#include "RealtimeDocuments.h"
#include "TokenSigner.h"

#include "async/Clock.h"
#include "core/RealtimeTree.h"
#include "httpd/HttpConnection.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvan::cloud {

// The realtime database half of the cloud, below "/realtimedb/", speaking the database's REST
// protocol: PUT, PATCH (multi-path update) and DELETE on "<path>.json", GET for a value, and a
// GET with "Accept: text/event-stream" for a stream of "put" and "patch" events after a first
// snapshot, with "keep-alive" every 30 s and "auth_revoked" when the token expires. The ID
// token comes as the "auth" query parameter. ETags ("X-Firebase-ETag: true") and conditional
// writes ("if-match": 412 with the current value when it no longer matches) are the service's.
// The data must be what the service takes (400 otherwise, with its texts: keys, nesting); the
// rules are those of the signalling tree (RealtimeDocuments): a bad or expired token is 401
// with the service's error body, a refusal by the rules 401 "Permission denied".
//
// Every bound is a user's own, so that one account cannot take what the others need: its
// documents (RealtimeDocuments), its open streams, and one of the places for the users that
// hold anything at a time, sized so that all of them get their whole share. A write is told
// only to the streams of its own user below the changed place, with the change. Test-only
// fault switches (delay, refuse, never complete, drop streams) answer at "/realtimedb-faults"
// only when enabled. Main thread only.
class RealtimeDatabaseService : public QObject {
public:
    struct Settings {
        QString issuer;
        QString audience;
        bool faultSwitches = false;
        RealtimeDocuments::Limits documents{};
        std::size_t maxStreamsPerUser = 16;
        // Users holding documents or streams at once; each gets its whole share of both. Their
        // streams take three quarters of the connections the cloud's server admits (1024).
        std::size_t maxUsers = 48;
        std::chrono::milliseconds keepAlive{30'000};
        // How often expired documents are looked for.
        std::chrono::milliseconds expirySweep{10'000};
    };
    // What a write is refused with when its user holds the most documents allowed, or when the
    // users that may hold anything are all there: the text a direct connection shows when its
    // signalling cannot be written.
    static constexpr const char *kFullText = "This Wi-Fi network could not establish a direct ICE/STUN connection to the Mac.";

    // `clock` (wall time for tokens and expiry, timers) must outlive the service. Throws
    // std::runtime_error when the stored documents cannot be read.
    RealtimeDatabaseService(const QString &dataDir, Settings settings, async::Clock &clock);
    ~RealtimeDatabaseService() override;

    static bool serves(const httpd::HttpRequest &request);
    void handle(const httpd::HttpRequest &request, httpd::HttpResponder responder);

private:
    struct Stream {
        httpd::HttpStream stream;
        std::vector<std::string> path;
        async::Clock::TimerId expiry = 0;
    };
    using Streams = std::list<Stream>;
    enum class Fault { none, delay, refuse, hold };

    void serve(const httpd::HttpRequest &request, httpd::HttpResponder responder);
    void guarded(const httpd::HttpResponder &responder, const std::function<void()> &work);
    void write(const httpd::HttpRequest &request, httpd::HttpResponder responder, const std::string &uid,
               const std::vector<std::string> &path);
    httpd::HttpResponse apply(const httpd::HttpRequest &request, const std::string &uid, const RealtimeChange &change);
    void openStream(httpd::HttpResponder responder, const std::string &uid, std::int64_t expiresAt,
                    const std::vector<std::string> &path);
    void closed(const std::string &uid, Streams::iterator stream);
    void tell(const std::string &uid, const RealtimeChange &change);
    void tellRemoved(const std::string &uid, const std::vector<std::string> &documentIds);
    bool watched(const std::string &uid, const std::string &documentId) const;
    // Whether `uid` holds anything, or may start to.
    bool admitted(const std::string &uid) const;
    void keepAlive();
    void sweep();
    std::int64_t nowMs() const;
    httpd::HttpResponse faults(const httpd::HttpRequest &request);

    Settings m_settings;
    async::Clock &m_clock;
    TokenSigner m_identityKeys;
    RealtimeDocuments m_documents;
    std::map<std::string, Streams> m_streams;  // by user
    async::Clock::TimerId m_keepAliveTimer = 0;
    async::Clock::TimerId m_sweepTimer = 0;
    Fault m_fault = Fault::none;
    std::chrono::milliseconds m_faultDelay{0};
    std::vector<httpd::HttpResponder> m_held;  // writes that never complete
    std::set<async::Clock::TimerId> m_delayed;  // writes that complete later
};

}  // namespace tolvan::cloud
