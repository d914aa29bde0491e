#pragma once
#include "hostservices/router/testing/FakeRouterForwarder.h"
#include "http/testing/HttpTestServer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUdpSocket>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostservices::router {

// A home router on loopback for tests and local runs: an SSDP responder, an IGD description and
// SOAP control server over one mapping table, a PCP and NAT-PMP server on the same table, and a
// forwarder that makes every mapping real by relaying from the external address to the internal
// client. Every datagram it receives is recorded byte for byte, every HTTP request as it came.
// The gateway is 127.0.0.1; a "stranger" on 127.0.0.9 can answer searches in its place. Leases
// run on the given clock. Main thread only.
class FakeRouter : public QObject {
    Q_OBJECT
public:
    struct Options {
        QHostAddress gatewayAddress{QStringLiteral("127.0.0.1")};   // where SSDP and PCP / NAT-PMP listen
        QHostAddress externalAddress{QStringLiteral("127.0.0.2")};  // the public side: reported and forwarded from
        quint16 ssdpPort = 0;   // 0: a free port
        quint16 gatewayPort = 0;
        bool upnp = true;
        bool pcp = true;
        bool natPMP = true;
        bool forward = false;   // listen on the external address for every mapping
    };

    struct Entry {
        quint16 externalPort = 0;
        QString protocol;  // "TCP" or "UDP"
        QString internalClient;
        quint16 internalPort = 0;
        QString description;
        QString enabled = QStringLiteral("1");
        quint32 lease = 0;            // seconds as granted; 0: no end
        QByteArray nonce;             // PCP mappings
        std::optional<std::chrono::steady_clock::time_point> expires;
    };

    struct Datagram {
        enum class Port { ssdp, gateway } port;
        QHostAddress from;
        quint16 fromPort = 0;
        QByteArray bytes;
    };

    enum class Description { wanIP1, wanIP2, wanPPP1, wanIPThenPPP, layer3Only, badXml, notFound };

    struct Announcement {
        QString location;         // empty: the router's own description URL
        bool fromStranger = false;
        QByteArray headerName = "LOCATION";  // as written: "Location", "location", "Location " ...
        std::chrono::milliseconds delay{0};  // sent this long after the search, on the router's clock
    };

    struct SsdpBehaviour {
        std::set<QByteArray> answeredTargets;  // empty: every search target
        std::vector<Announcement> announcements{Announcement{}};
        int answerFromSearch = 1;              // the first search datagram (counted from 1) answered
        bool silent = false;
    };

    struct GatewayBehaviour {
        bool silent = false;
        // Acts on the requests it holds true for, but their answers never arrive: a router that
        // answers only after the client stopped waiting.
        std::function<bool(const QByteArray &request)> answerLost;
        int answerOnAttempt = 1;                    // answer a request only when it came this many times
        std::optional<quint8> pcpResult;            // answer every PCP MAP with this result
        std::optional<quint16> natPMPResult;        // answer every NAT-PMP request with this result
        std::map<quint16, quint8> pcpResultForPort;  // by internal port
        std::map<quint16, quint16> grantPort;       // internal port -> external port granted
        std::map<quint16, quint32> grantLifetime;   // internal port -> lifetime granted
        std::map<quint16, QString> publicAddressFor;  // internal port -> public IPv4 answered
        bool wrongNonce = false;
        // Replaces the answer to one request; none keeps the router's own.
        std::function<std::optional<QByteArray>(const QByteArray &request)> rewrite;
    };

    struct UpnpBehaviour {
        Description description = Description::wanIP1;
        bool absoluteControlUrl = false;
        std::optional<QString> externalIPAddress;  // the text GetExternalIPAddress answers
        // Scripted answers by action name, used before the table's own answer.
        std::map<QString, std::deque<http::ScriptedResponse>> scripted;
    };

    // A UPnP fault answer (status 500) and its body.
    static http::ScriptedResponse fault(int code, const QByteArray &description);
    static QByteArray faultBody(int code, const QByteArray &description);

    // `clock` must outlive the router.
    FakeRouter(async::Clock &clock, Options options);
    ~FakeRouter() override;

    // False with errorString() when a socket could not be bound.
    bool isListening() const { return m_listening; }
    QString errorString() const { return m_error; }

    QHostAddress gatewayAddress() const { return m_options.gatewayAddress; }
    quint16 ssdpPort() const { return m_ssdp.localPort(); }
    quint16 gatewayPort() const { return m_gateway.localPort(); }
    quint16 httpPort() const { return m_http.port(); }
    QString descriptionUrl() const;
    QString controlPath() const { return QStringLiteral("/ctl/IPConn"); }
    const QHostAddress &externalAddress() const { return m_options.externalAddress; }

    SsdpBehaviour ssdp;
    GatewayBehaviour gateway;
    UpnpBehaviour upnp;

    // The mapping table, by (external port, protocol); expired leases are dropped first.
    std::vector<Entry> entries();
    void addEntry(Entry entry);
    void removeEntry(quint16 externalPort, QString protocol);

    const std::vector<Datagram> &datagrams() const { return m_datagrams; }
    std::vector<QByteArray> datagramsTo(Datagram::Port port) const;
    const std::vector<http::CapturedRequest> &httpRequests() const { return m_http.requests(); }
    // The SOAP actions received, in order.
    std::vector<QString> soapActions() const;
    int ssdpAnswersSent() const { return m_ssdpAnswers; }
    int gatewayAnswersSent() const { return m_gatewayAnswers; }
    void clearRecordings();

    // A forwarder listens for every mapping while `forward` is on.
    const FakeRouterForwarder &forwarder() const { return m_forwarder; }

signals:
    void datagramReceived();
    void httpRequestReceived();
    void tableChanged();

private:
    void onSsdp();
    void onGateway();
    void answerSearch(const QByteArray &request, const QHostAddress &to, quint16 port);
    std::optional<QByteArray> answerGateway(const QByteArray &request);
    std::optional<QByteArray> answerPcp(const QByteArray &request);
    std::optional<QByteArray> answerNatPMP(const QByteArray &request);
    http::ScriptedResponse answerHttp(const http::CapturedRequest &request);
    http::ScriptedResponse answerSoap(const QString &action, const QByteArray &body);
    QByteArray descriptionXml() const;
    quint32 epoch() const;
    void expire();
    Entry *find(quint16 externalPort, const QString &protocol);
    bool install(Entry entry);  // false when the forwarder cannot take the external port
    void record(Datagram::Port port, const QNetworkDatagram &datagram);

    async::Clock &m_clock;
    Options m_options;
    std::chrono::steady_clock::time_point m_started;
    QUdpSocket m_ssdp;
    QUdpSocket m_stranger;
    QUdpSocket m_gateway;
    http::HttpTestServer m_http;
    FakeRouterForwarder m_forwarder;
    std::vector<Entry> m_entries;
    std::vector<Datagram> m_datagrams;
    std::map<QByteArray, int> m_requestCounts;
    QHostAddress m_lastGatewaySender;
    std::vector<std::uint64_t> m_delayedAnswers;  // timers of announcements still to come
    int m_searches = 0;
    int m_ssdpAnswers = 0;
    int m_gatewayAnswers = 0;
    bool m_listening = false;
    QString m_error;
};

}  // namespace tolvan::hostservices::router
