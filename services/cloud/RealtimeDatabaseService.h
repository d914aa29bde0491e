#pragma once
#include "RateBuckets.h"
#include "RealtimeDocuments.h"
#include "TokenSigner.h"

#include "async/Clock.h"
#include "core/RealtimeTree.h"
#include "httpd/HttpConnection.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// No place is shared among strangers: a user's bounds are its own (its documents, its open
// streams, its rate of writes), and what many accounts of one stranger could take together is
// bounded by where they come from (the streams of one client's address; the server bounds its
// connections and the identity service its new accounts the same way). A write is told only
// to the streams of its own user at, above or below the changed place, with the change.
// Documents are read from storage when a request touches them and go when they expire. A
// storage failure is answered 500 and ends nothing else. Test-only fault switches (delay,
// refuse, never complete, drop streams) answer at "/realtimedb-faults" only when enabled. Main
// thread only.
class RealtimeDatabaseService : public QObject {
public:
    struct Settings {
        QString issuer;
        QString audience;
        bool faultSwitches = false;
        RealtimeDocuments::Limits documents{};
        std::size_t maxStreamsPerUser = 16;
        // Open streams of one client's address, whatever its accounts: a household's Macs behind
        // one router, each with the few streams a host and a controller hold, with room to spare.
        std::size_t maxStreamsPerAddress = 64;
        // Writes of one account, in units: a write is one, and one more for each whole 8 KiB it
        // brings or stores (a signalling document's write is one or two, one of 64 KiB nine).
        // A burst of the fullest tree a user may keep, written at once (64 × 9), with room for a
        // host's and a controller's connections beside it (an offer or an answer, each side's
        // candidates, the states: some thirty each), and from then on one a second, against the
        // few a minute a listening host and an open session need.
        RateBuckets::Rate writes{640, std::chrono::milliseconds(1'000)};
        // Proxies whose "X-Forwarded-For" names the client (httpd::HttpRequest::sourceAddress).
        std::vector<std::string> trustedProxies{};
        std::chrono::milliseconds keepAlive{30'000};
        // Expired documents go at once when their user makes a request, and otherwise within this
        // of their expiry.
        std::chrono::milliseconds expirySweep{1'000};
    };
    // What a write is refused with when its user holds the most documents allowed: the text a
    // direct connection shows when its signalling cannot be written.
    static constexpr const char *kFullText = "This Wi-Fi network could not establish a direct ICE/STUN connection to the Mac.";
    static constexpr const char *kTooManyStreams = "Too many open streams.";
    static constexpr const char *kTooManyRequests = "Too many requests.";

    // `clock` (wall time for tokens and expiry, timers) must outlive the service. Throws
    // std::runtime_error when the data folder cannot be used.
    RealtimeDatabaseService(const QString &dataDir, Settings settings, async::Clock &clock);
    ~RealtimeDatabaseService() override;

    static bool serves(const httpd::HttpRequest &request);
    void handle(const httpd::HttpRequest &request, httpd::HttpResponder responder);

private:
    // A first snapshot of a user's tree on its way: its documents are read one at a time, each
    // when the client has taken the one before.
    struct Snapshot {
        std::deque<std::string> documentIds;  // still to send
        bool opened = false;                 // a document has been sent
    };
    struct Stream {
        std::uint64_t id = 0;
        httpd::HttpStream stream;
        std::vector<std::string> path;
        std::string address;  // the client's
        async::Clock::TimerId expiry = 0;
        std::optional<Snapshot> snapshot;
        std::deque<std::string> waiting;  // events behind the snapshot, sent as the client takes them
        std::size_t waitingBytes = 0;
    };
    using Streams = std::list<Stream>;
    enum class Fault { none, delay, refuse, hold };

    void serve(const httpd::HttpRequest &request, httpd::HttpResponder responder);
    void guarded(const httpd::HttpResponder &responder, const std::function<void()> &work);
    void write(const httpd::HttpRequest &request, httpd::HttpResponder responder, const std::string &uid,
               const std::vector<std::string> &path);
    httpd::HttpResponse apply(const httpd::HttpRequest &request, const std::string &uid, const RealtimeChange &change);
    void openStream(httpd::HttpResponder responder, const std::string &uid, const std::string &address,
                    std::int64_t expiresAt, const std::vector<std::string> &path);
    Stream *streamOf(const std::string &uid, std::uint64_t id);
    void closed(const std::string &uid, std::uint64_t id);
    // Sends `event` on the stream, after what waits there.
    void send(Stream &stream, std::string event);
    // Sends the next piece of what waits, once the client has taken what was sent.
    void sendWaiting(const std::string &uid, std::uint64_t id);
    void tell(const std::string &uid, const RealtimeChange &change);
    void keepAlive();
    // Removes the documents whose expiry has come and tells their streams.
    void removeExpired();
    // Arms the sweep for the next expiry, no sooner than the sweep interval from now.
    void armSweep();
    std::int64_t nowMs() const;
    httpd::HttpResponse faults(const httpd::HttpRequest &request);

    Settings m_settings;
    async::Clock &m_clock;
    TokenSigner m_identityKeys;
    RealtimeDocuments m_documents;
    RateBuckets m_writes;
    std::map<std::string, Streams> m_streams;             // by user
    std::uint64_t m_nextStreamId = 1;
    std::map<std::string, std::size_t> m_addressStreams;  // open streams by client address
    async::Clock::TimerId m_keepAliveTimer = 0;
    std::optional<async::Clock::TimerId> m_sweepTimer;
    std::int64_t m_sweepDueMs = 0;  // when the armed sweep fires
    std::int64_t m_lastSweepMs = 0;
    Fault m_fault = Fault::none;
    std::chrono::milliseconds m_faultDelay{0};
    std::vector<httpd::HttpResponder> m_held;  // writes that never complete
    std::set<async::Clock::TimerId> m_delayed;  // writes that complete later
};

}  // namespace tolvan::cloud
