/*
 * Answers SSDP searches, PCP and NAT-PMP datagrams, and HTTP requests for the description and SOAP
 * actions, all over one table of port mappings. The UDP sockets lead through onSsdp() and
 * onGateway() to the answer builders, and the HTTP server calls answerHttp(), which passes control
 * requests on to answerSoap(). The table changes only in install(), removeEntry() and expire(),
 * which keep the forwarder in step with it. The public ssdp, gateway and upnp settings are read
 * while a request is handled, so a change applies from the next one on. Time, for leases as for
 * the epoch, comes only from the given clock.
 */
#include "hostservices/router/testing/FakeRouter.h"

#include "async/Clock.h"

#include <QNetworkDatagram>
#include <QRegularExpression>

namespace tolvan::hostservices::router {

namespace {

using namespace std::chrono_literals;

const QString kWanIP1 = QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:1");
const QString kWanIP2 = QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:2");
const QString kWanPPP1 = QStringLiteral("urn:schemas-upnp-org:service:WANPPPConnection:1");
const QString kLayer3 = QStringLiteral("urn:schemas-upnp-org:service:Layer3Forwarding:1");
const QByteArray kStranger = "127.0.0.9";

// The cast matters because char may be signed: a byte such as 0x90 would otherwise widen to a
// negative number and spoil the shifts and ORs below.
quint8 byteAt(const QByteArray &in, int at) { return static_cast<quint8>(in[at]); }
// Network byte order: the bytes 1F 90 read as 0x1F90, which is 8080. The caller checks the length
// first.
quint16 get16(const QByteArray &in, int at) { return static_cast<quint16>((byteAt(in, at) << 8) | byteAt(in, at + 1)); }
// Each byte is widened to 32 bits unsigned before its shift, since a first byte of 0x80 or more
// shifted by 24 would not fit an int.
quint32 get32(const QByteArray &in, int at) {
    return (quint32(byteAt(in, at)) << 24) | (quint32(byteAt(in, at + 1)) << 16) | (quint32(byteAt(in, at + 2)) << 8) |
           quint32(byteAt(in, at + 3));
}
void put16(QByteArray &out, int at, quint16 v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xFF);
}
// Most significant byte first: the shifts are 24, 16, 8 and 0. The array must already reach at + 4
// bytes.
void put32(QByteArray &out, int at, quint32 v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
QByteArray mapped(const QHostAddress &v4) {
    QByteArray out(16, '\0');
    out[10] = static_cast<char>(0xFF);
    out[11] = static_cast<char>(0xFF);
    put32(out, 12, v4.toIPv4Address());
    return out;
}
// The text between the first plain <name> and the next </name>, so <NewProtocol>TCP</NewProtocol>
// gives TCP. A missing element and an empty one both give an empty string, and entities are left
// undecoded for the caller.
QString argument(const QByteArray &body, const QString &name) {
    const QString text = QString::fromUtf8(body);
    const QRegularExpression re(QStringLiteral("<%1>(.*?)</%1>").arg(QRegularExpression::escape(name)),
                                QRegularExpression::DotMatchesEverythingOption);
    const auto m = re.match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}
// The inner text goes in as it stands, so it must already be well-formed XML.
QByteArray envelope(const QByteArray &inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
}
http::ScriptedResponse xml(int status, const QByteArray &body) {
    return http::ScriptedResponse::text(status, "text/xml; charset=\"utf-8\"", body);
}

}  // namespace

http::ScriptedResponse FakeRouter::fault(int code, const QByteArray &description) {
    return xml(500, faultBody(code, description));
}

// The description is not escaped here; a caller whose text holds markup characters must escape
// them first.
QByteArray FakeRouter::faultBody(int code, const QByteArray &description) {
    return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                    QByteArray::number(code) + "</errorCode><errorDescription>" + description +
                    "</errorDescription></UPnPError></detail></s:Fault>");
}

// The forwarder takes its address from m_options, not from the parameter, which has been moved
// from by then. This relies on m_options being declared before m_forwarder, as members are
// initialised in declaration order.
FakeRouter::FakeRouter(async::Clock &clock, Options options)
    : m_clock(clock),
      m_options(std::move(options)),
      m_started(clock.monotonicTime()),
      m_http(clock),
      m_forwarder(m_options.externalAddress) {
    const QHostAddress gateway = m_options.gatewayAddress;
    // The sockets are bound in turn and the first failure stops the rest. The constructor then
    // returns with m_listening still false and nothing connected, so the router answers no
    // datagram. The stranger takes a free port, as its answers are told apart by address.
    if (!m_ssdp.bind(gateway, m_options.ssdpPort) || !m_gateway.bind(gateway, m_options.gatewayPort) ||
        !m_stranger.bind(QHostAddress(QString::fromLatin1(kStranger)), 0)) {
        m_error = QStringLiteral("cannot bind the router's UDP ports: ") + m_ssdp.errorString() + " " +
                  m_gateway.errorString() + " " + m_stranger.errorString();
        return;
    }
    connect(&m_ssdp, &QIODevice::readyRead, this, &FakeRouter::onSsdp);
    connect(&m_gateway, &QIODevice::readyRead, this, &FakeRouter::onGateway);
    m_http.setHandler([this](const http::CapturedRequest &r) { return answerHttp(r); });
    connect(&m_http, &http::HttpTestServer::requestReceived, this, &FakeRouter::httpRequestReceived);
    m_listening = true;
}

// The timers' callbacks hold this object and one of its sockets, so they must be cancelled before
// the members go.
FakeRouter::~FakeRouter() {
    for (const auto timer : m_delayedAnswers) m_clock.cancelTimer(timer);
}

QString FakeRouter::descriptionUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/rootDesc.xml").arg(httpPort());
}

std::vector<QByteArray> FakeRouter::datagramsTo(Datagram::Port port) const {
    std::vector<QByteArray> out;
    for (const auto &d : m_datagrams) {
        if (d.port == port) out.push_back(d.bytes);
    }
    return out;
}

// Takes what follows the # of the SOAPAction header and drops the quotes, so a header ending in
// :1#AddPortMapping" gives AddPortMapping. Without a # the whole header is kept, and without the
// header the name is empty. Each POST counts, whatever its path and whether or not its answer was
// scripted.
std::vector<QString> FakeRouter::soapActions() const {
    std::vector<QString> out;
    for (const auto &r : m_http.requests()) {
        if (r.method != "POST") continue;
        const QByteArray header = r.header("SOAPAction").value_or(QByteArray());
        out.push_back(QString::fromLatin1(header.mid(header.indexOf('#') + 1)).remove(QLatin1Char('"')));
    }
    return out;
}

// Clearing the request counts also makes gateway.answerOnAttempt count from one again. The number
// of searches, on which ssdp.answerFromSearch depends, and the two answer counters run on.
void FakeRouter::clearRecordings() {
    m_datagrams.clear();
    m_requestCounts.clear();
}

void FakeRouter::record(Datagram::Port port, const QNetworkDatagram &d) {
    m_datagrams.push_back({port, d.senderAddress(), static_cast<quint16>(d.senderPort()), d.data()});
}

// Whole seconds since this router was built. PCP and NAT-PMP clients read a value that falls back
// as a restart of the router that may have lost its mappings.
quint32 FakeRouter::epoch() const {
    return static_cast<quint32>(std::chrono::duration_cast<std::chrono::seconds>(m_clock.monotonicTime() - m_started).count());
}

// ---- the mapping table ----

void FakeRouter::expire() {
    // No timer ends a lease: an entry goes the next time the table is looked at, and its forwarder
    // port is closed with it. A lease that ends exactly now has ended. Unlike the other changes,
    // this one does not emit tableChanged().
    const auto now = m_clock.monotonicTime();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->expires && *it->expires <= now) {
            m_forwarder.close(it->externalPort, it->protocol);
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<FakeRouter::Entry> FakeRouter::entries() {
    expire();
    return m_entries;
}

// The pointer leads into m_entries, so it holds only until the table changes; a further find() may
// itself drop expired entries and move the rest.
FakeRouter::Entry *FakeRouter::find(quint16 externalPort, const QString &protocol) {
    expire();
    for (auto &e : m_entries) {
        if (e.externalPort == externalPort && e.protocol == protocol) return &e;
    }
    return nullptr;
}

// Takes the same way as a mapping a client asks for, so the lease starts now and an entry with the
// same port and protocol is replaced. When the forwarder cannot open the port, nothing is added
// and the caller is not told.
void FakeRouter::addEntry(Entry entry) {
    (void)install(std::move(entry));
}

// The one way into the table for all three protocols. The forwarder comes first, so a port it
// cannot open leaves the table as it was and each protocol can report its own error.
bool FakeRouter::install(Entry entry) {
    if (m_options.forward && !m_forwarder.isOpen(entry.externalPort, entry.protocol) &&
        !m_forwarder.open(entry.externalPort, entry.protocol, QHostAddress(entry.internalClient), entry.internalPort)) {
        return false;
    }
    if (m_options.forward && m_forwarder.isOpen(entry.externalPort, entry.protocol)) {
        // The internal side may have changed: open again toward the new one.
        m_forwarder.open(entry.externalPort, entry.protocol, QHostAddress(entry.internalClient), entry.internalPort);
    }
    // Worked out here from the lease, so whatever the caller put in expires is overwritten. A
    // lease of 120 ends 120 seconds from now; 0 has no end.
    entry.expires = entry.lease == 0 ? std::nullopt
                                     : std::optional(m_clock.monotonicTime() + std::chrono::seconds(entry.lease));
    if (Entry *existing = find(entry.externalPort, entry.protocol)) {
        *existing = std::move(entry);
    } else {
        m_entries.push_back(std::move(entry));
    }
    emit tableChanged();
    return true;
}

// The protocol is taken by value because callers pass a field of the very entry erased here; a
// reference would point into the entry while it is being destroyed. The signal is emitted even
// when nothing matched.
void FakeRouter::removeEntry(quint16 externalPort, QString protocol) {
    m_forwarder.close(externalPort, protocol);
    std::erase_if(m_entries, [&](const Entry &e) { return e.externalPort == externalPort && e.protocol == protocol; });
    emit tableChanged();
}

// ---- SSDP ----

void FakeRouter::onSsdp() {
    // The queue is emptied each time, because QUdpSocket does not emit readyRead() again while an
    // earlier datagram lies unread. The signal comes last, so a listener finds the datagram
    // recorded and any undelayed answer sent.
    while (m_ssdp.hasPendingDatagrams()) {
        const QNetworkDatagram d = m_ssdp.receiveDatagram();
        record(Datagram::Port::ssdp, d);
        answerSearch(d.data(), d.senderAddress(), static_cast<quint16>(d.senderPort()));
        emit datagramReceived();
    }
}

void FakeRouter::answerSearch(const QByteArray &request, const QHostAddress &to, quint16 port) {
    // Counted before any check, so searches that go unanswered move the router toward
    // answerFromSearch too. With 3 there, the first two datagrams get no answer.
    ++m_searches;
    if (!m_options.upnp || ssdp.silent || m_searches < ssdp.answerFromSearch) return;
    if (!request.startsWith("M-SEARCH * HTTP/1.1\r\n")) return;
    QByteArray target;
    for (const QByteArray &line : request.split('\n')) {
        // The header name is matched in any case, and trimmed() also removes the carriage return
        // that splitting at the newline leaves behind. The target is echoed in ST and USN below.
        if (line.toUpper().startsWith("ST:")) target = line.mid(3).trimmed();
    }
    if (!ssdp.answeredTargets.empty() && !ssdp.answeredTargets.contains(target)) return;
    for (const auto &a : ssdp.announcements) {
        const QByteArray location = a.location.isEmpty() ? descriptionUrl().toLatin1() : a.location.toUtf8();
        const QByteArray answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target +
                                  "\r\nUSN: uuid:6d2677bf-2f76-4616-8d5b-e8b4bc951307::" + target +
                                  "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 FakeRouter/1.0\r\n" + a.headerName + ": " +
                                  location + "\r\n\r\n";
        QUdpSocket &from = a.fromStranger ? m_stranger : m_ssdp;
        if (a.delay > std::chrono::milliseconds::zero()) {
            // The answer, address and port are copied since this call is over when the timer
            // fires. The socket may be held by reference because it is a member, and the
            // destructor cancels the timer.
            m_delayedAnswers.push_back(m_clock.startTimer(a.delay, [this, &from, answer, to, port] {
                from.writeDatagram(answer, to, port);
                ++m_ssdpAnswers;
            }));
            continue;
        }
        from.writeDatagram(answer, to, port);
        ++m_ssdpAnswers;
    }
}

// ---- PCP and NAT-PMP ----

void FakeRouter::onGateway() {
    while (m_gateway.hasPendingDatagrams()) {
        const QNetworkDatagram d = m_gateway.receiveDatagram();
        record(Datagram::Port::gateway, d);
        // Must be set before answerGateway(): the PCP and NAT-PMP handlers take the client's
        // address from it.
        m_lastGatewaySender = d.senderAddress();
        const auto answer = answerGateway(d.data());
        // The request is carried out before answerLost is asked, so a lost answer still leaves its
        // mapping in the table, and a repeat of the request then meets that mapping.
        if (answer && !(gateway.answerLost && gateway.answerLost(d.data()))) {
            m_gateway.writeDatagram(*answer, d.senderAddress(), static_cast<quint16>(d.senderPort()));
            ++m_gatewayAnswers;
        }
        emit datagramReceived();
    }
}

std::optional<QByteArray> FakeRouter::answerGateway(const QByteArray &request) {
    // Counted by the exact bytes, also while silent. With answerOnAttempt at 3, the third
    // identical datagram is answered, while a request with a new nonce starts its own count.
    const int seen = ++m_requestCounts[request];
    if (gateway.silent || seen < gateway.answerOnAttempt || request.isEmpty()) return std::nullopt;
    // A replaced answer skips the handlers below, so the request leaves the table untouched.
    if (gateway.rewrite) {
        if (auto rewritten = gateway.rewrite(request)) return rewritten;
    }
    const quint8 version = byteAt(request, 0);
    // The first byte tells the two protocols apart on their shared port: 2 for PCP, 0 for NAT-PMP.
    // Other versions get no answer.
    if (version == 2) {
        if (m_options.pcp) return answerPcp(request);
        if (!m_options.natPMP || request.size() < 2) return std::nullopt;
        // A NAT-PMP-only router: "unsupported version".
        QByteArray out(8, '\0');
        // Opcode 1 comes back as 0x81: the high bit marks an answer. The first byte stays 0, the
        // NAT-PMP version, which tells the client what to fall back to.
        out[1] = static_cast<char>(0x80 | (byteAt(request, 1) & 0x7F));
        put16(out, 2, 1);
        put32(out, 4, epoch());
        return out;
    }
    if (version == 0) {
        if (m_options.natPMP) return answerNatPMP(request);
        if (!m_options.pcp || request.size() < 2) return std::nullopt;
        QByteArray out(24, '\0');  // a PCP-only router: UNSUPP_VERSION
        out[0] = 2;
        out[1] = static_cast<char>(0x80 | byteAt(request, 1));
        out[3] = 1;
        put32(out, 8, epoch());
        return out;
    }
    return std::nullopt;
}

// Handles MAP requests only: a 24-byte header and 36 bytes of MAP data. Anything shorter or with
// another opcode gets no answer. The fields shared by all outcomes are filled in first, and
// answer() adds the rest.
std::optional<QByteArray> FakeRouter::answerPcp(const QByteArray &request) {
    if (request.size() < 60 || byteAt(request, 1) != 1) return std::nullopt;
    const quint32 lifetime = get32(request, 4);
    const QByteArray clientField = request.mid(8, 16);
    const QByteArray nonce = request.mid(24, 12);
    const quint8 proto = byteAt(request, 36);
    const quint16 internalPort = get16(request, 40);
    const quint16 suggested = get16(request, 42);
    const QString protocol = proto == 17 ? QStringLiteral("UDP") : QStringLiteral("TCP");

    QByteArray out(60, '\0');
    out[0] = 2;
    out[1] = static_cast<char>(0x81);
    put32(out, 8, epoch());
    out.replace(24, 12, nonce);
    out[36] = static_cast<char>(proto);
    put16(out, 40, internalPort);
    // Completes the shared buffer and returns a copy. Each path calls it once; a second call would
    // flip the nonce bit back and undo wrongNonce.
    auto answer = [&](quint8 result, quint32 granted, quint16 port, const QHostAddress &external) {
        out[3] = static_cast<char>(result);
        put32(out, 4, granted);
        put16(out, 42, port);
        out.replace(44, 16, mapped(external));
        if (gateway.wrongNonce) out[24] = static_cast<char>(out[24] ^ 0x01);
        return out;
    };

    // Going through the IPv4 number turns an IPv4-mapped IPv6 sender into a plain IPv4 address, so
    // its text compares equal to internalClient.
    const QHostAddress client(QHostAddress(m_lastGatewaySender.toIPv4Address()));
    // Compared before the scripted results, so a request naming the wrong client address gets this
    // error even when pcpResult is set.
    if (clientField != mapped(client)) return answer(12, 0, 0, QHostAddress::AnyIPv4);  // ADDRESS_MISMATCH
    if (gateway.pcpResult) return answer(*gateway.pcpResult, 0, 0, QHostAddress::AnyIPv4);
    if (const auto it = gateway.pcpResultForPort.find(internalPort); it != gateway.pcpResultForPort.end()) {
        return answer(it->second, 0, 0, QHostAddress::AnyIPv4);
    }
    const QHostAddress publicAddress = gateway.publicAddressFor.contains(internalPort)
                                           ? QHostAddress(gateway.publicAddressFor.at(internalPort))
                                           : m_options.externalAddress;
    // The mapping of this client's internal port, if it has one.
    expire();
    // Only entries with a nonce count, that is, those made over PCP. One made over UPnP or NAT-PMP
    // is left to heldByAnother() below, which allows it to be taken over.
    Entry *mine = nullptr;
    for (auto &e : m_entries) {
        if (e.internalClient == client.toString() && e.internalPort == internalPort && e.protocol == protocol &&
            !e.nonce.isEmpty()) {
            mine = &e;
        }
    }
    if (mine && mine->nonce != nonce) return answer(2, 0, 0, QHostAddress::AnyIPv4);  // NOT_AUTHORIZED
    // A lifetime of 0 deletes. It succeeds without a mapping too, then echoing the suggested port;
    // the port is read before removeEntry() makes the pointer invalid.
    if (lifetime == 0) {
        const quint16 port = mine ? mine->externalPort : suggested;
        if (mine) removeEntry(mine->externalPort, mine->protocol);
        return answer(0, 0, port, publicAddress);
    }
    // A renewal keeps its external port. Otherwise the suggestion is tried first, then the
    // internal port: internal 5000 with suggestion 0 starts at 5000. If another client holds 5000
    // and 5001 is free, the loop below settles on 5001.
    quint16 port = mine ? mine->externalPort : (suggested != 0 ? suggested : internalPort);
    if (const auto it = gateway.grantPort.find(internalPort); it != gateway.grantPort.end()) port = it->second;
    // As miniupnpd does: a port held for this client's same internal port (by UPnP, say) is
    // taken over; one held otherwise is passed by.
    auto heldByAnother = [&](quint16 p) {
        const Entry *e = find(p, protocol);
        return e && (e->internalClient != client.toString() || e->internalPort != internalPort);
    };
    while (!mine && heldByAnother(port) && port < 65535) ++port;
    const quint32 granted = gateway.grantLifetime.contains(internalPort) ? gateway.grantLifetime.at(internalPort)
                                                                         : lifetime;
    // Only grantPort can move a renewed mapping. The old entry must then go, as install() replaces
    // by external port and would leave both in the table.
    if (mine && mine->externalPort != port) removeEntry(mine->externalPort, mine->protocol);
    Entry entry{port, protocol, client.toString(), internalPort,
                QStringLiteral("PCP MAP %1").arg(QString::fromLatin1(nonce.toHex())), QStringLiteral("1"), granted,
                nonce, std::nullopt};
    if (!install(std::move(entry))) return answer(8, 0, 0, QHostAddress::AnyIPv4);  // NO_RESOURCES
    return answer(0, granted, port, publicAddress);
}

// Opcode 0 asks for the public address; 1 and 2 map UDP and TCP. The answer's opcode is the
// request's plus 0x80, so a TCP mapping is answered with 0x82.
std::optional<QByteArray> FakeRouter::answerNatPMP(const QByteArray &request) {
    const quint8 op = byteAt(request, 1);
    if (op == 0) {
        QByteArray out(12, '\0');
        out[1] = static_cast<char>(0x80);
        // The scripted result only fills the result field here; the address is sent along with it.
        put16(out, 2, gateway.natPMPResult.value_or(0));
        put32(out, 4, epoch());
        put32(out, 8, m_options.externalAddress.toIPv4Address());
        return out;
    }
    if ((op != 1 && op != 2) || request.size() < 12) return std::nullopt;
    const QString protocol = op == 1 ? QStringLiteral("UDP") : QStringLiteral("TCP");
    const quint16 internalPort = get16(request, 4);
    const quint16 suggested = get16(request, 6);
    const quint32 lifetime = get32(request, 8);
    QByteArray out(16, '\0');
    out[1] = static_cast<char>(0x80 + op);
    put32(out, 4, epoch());
    put16(out, 8, internalPort);
    auto answer = [&](quint16 result, quint16 port, quint32 granted) {
        put16(out, 2, result);
        put16(out, 10, port);
        put32(out, 12, granted);
        return out;
    };
    if (gateway.natPMPResult) return answer(*gateway.natPMPResult, 0, 0);
    const QString client = QHostAddress(m_lastGatewaySender.toIPv4Address()).toString();
    expire();
    // NAT-PMP has no nonce, so the client's entry counts whichever protocol made it. Renewing one
    // made over PCP replaces it with an entry that has no nonce, which PCP no longer takes for its
    // own.
    Entry *mine = nullptr;
    for (auto &e : m_entries) {
        if (e.internalClient == client && e.internalPort == internalPort && e.protocol == protocol) mine = &e;
    }
    // Deleting succeeds whether or not there was a mapping, and answers with port and lifetime 0.
    if (lifetime == 0) {
        if (mine) removeEntry(mine->externalPort, mine->protocol);
        return answer(0, 0, 0);
    }
    // The port is chosen as for PCP, except that the loop passes by each port already in the
    // table; the client's own entry was found above and skips the loop.
    quint16 port = mine ? mine->externalPort : (suggested != 0 ? suggested : internalPort);
    if (const auto it = gateway.grantPort.find(internalPort); it != gateway.grantPort.end()) port = it->second;
    while (!mine && find(port, protocol) && port < 65535) ++port;
    const quint32 granted = gateway.grantLifetime.contains(internalPort) ? gateway.grantLifetime.at(internalPort)
                                                                         : lifetime;
    if (mine && mine->externalPort != port) removeEntry(mine->externalPort, mine->protocol);
    // The description carries the port finally chosen, as in "NAT-PMP 7000 udp", so it is built
    // after the search for a free one.
    Entry entry{port,        protocol, client, internalPort, QStringLiteral("NAT-PMP %1 %2").arg(port).arg(protocol.toLower()),
                QStringLiteral("1"), granted, {}, std::nullopt};
    if (!install(std::move(entry))) return answer(4, 0, 0);  // out of resources
    return answer(0, port, granted);
}

// ---- HTTP: description and SOAP ----

QByteArray FakeRouter::descriptionXml() const {
    // The last part of the path names the service: /ctl/IPConn gives the id IPConn, the event URL
    // /evtIPConn and /scpdIPConn.xml.
    auto service = [&](const QString &type, const QString &path) {
        const QString url = upnp.absoluteControlUrl ? QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort()).arg(path)
                                                    : path;
        return QStringLiteral("<service><serviceType>%1</serviceType><serviceId>urn:upnp-org:serviceId:%2</serviceId>"
                              "<controlURL>%3</controlURL><eventSubURL>/evt%2</eventSubURL><SCPDURL>/scpd%2.xml</SCPDURL>"
                              "</service>")
            .arg(type, path.section(QLatin1Char('/'), -1), url);
    };
    QString services;
    switch (upnp.description) {
        case Description::wanIP1: services = service(kWanIP1, controlPath()); break;
        case Description::wanIP2: services = service(kWanIP2, controlPath()); break;
        case Description::wanPPP1: services = service(kWanPPP1, QStringLiteral("/ctl/PPPConn")); break;
        case Description::wanIPThenPPP:
            services = service(kWanIP1, controlPath()) + service(kWanPPP1, QStringLiteral("/ctl/PPPConn"));
            break;
        // Leaves a well-formed description whose only service is the Layer3Forwarding one added
        // below, so a client finds no connection service in it.
        case Description::layer3Only: break;
        // Cut off inside open elements, so an XML parser reaches the end of the text with an
        // error.
        case Description::badXml: return "<?xml version=\"1.0\"?><root><device><serviceList><service>";
        case Description::notFound: return {};
    }
    const QString text =
        QStringLiteral(
            "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
            "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
            "</deviceType><friendlyName>fake router</friendlyName><serviceList>%1</serviceList><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
            "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>%2</serviceList></device>"
            "</deviceList></device></deviceList></device></root>\r\n")
            .arg(service(kLayer3, QStringLiteral("/ctl/L3F")), services);
    return text.toUtf8();
}

http::ScriptedResponse FakeRouter::answerHttp(const http::CapturedRequest &request) {
    const QByteArray path = request.target;
    if (request.method == "GET" && path == "/rootDesc.xml") {
        if (!m_options.upnp || upnp.description == Description::notFound) {
            return http::ScriptedResponse::text(404, "text/plain", "not found");
        }
        return xml(200, descriptionXml());
    }
    if (request.method == "POST" && (path == controlPath().toLatin1() || path == "/ctl/PPPConn") && m_options.upnp) {
        const QByteArray header = request.header("SOAPAction").value_or(QByteArray());
        const QString action = QString::fromLatin1(header.mid(header.indexOf('#') + 1)).remove(QLatin1Char('"'));
        // Scripted answers are used up one per request and do not touch the table. With two queued
        // for an action, its third request is answered from the table again.
        auto scripted = upnp.scripted.find(action);
        if (scripted != upnp.scripted.end() && !scripted->second.empty()) {
            auto response = scripted->second.front();
            scripted->second.pop_front();
            return response;
        }
        return answerSoap(action, request.body);
    }
    return http::ScriptedResponse::text(404, "text/plain", "not found");
}

// An action name that matches none of the branches, the empty one of a missing header included,
// ends in fault 401.
http::ScriptedResponse FakeRouter::answerSoap(const QString &action, const QByteArray &body) {
    const QString type = upnp.description == Description::wanIP2 ? kWanIP2 : kWanIP1;
    auto ok = [&](const QString &inner) {
        return xml(200, envelope(QStringLiteral("<u:%1Response xmlns:u=\"%2\">%3</u:%1Response>")
                                     .arg(action, type, inner)
                                     .toUtf8()));
    };
    bool portOk = false;
    // A missing, non-numeric or too large port, such as 70000, leaves portOk false. Only the
    // actions that need a port look at it.
    const quint16 externalPort = argument(body, QStringLiteral("NewExternalPort")).toUShort(&portOk);
    const QString protocol = argument(body, QStringLiteral("NewProtocol"));
    if (action == QLatin1String("GetExternalIPAddress")) {
        return ok(QStringLiteral("<NewExternalIPAddress>%1</NewExternalIPAddress>")
                      .arg(upnp.externalIPAddress.value_or(m_options.externalAddress.toString())));
    }
    if (action == QLatin1String("GetSpecificPortMappingEntry")) {
        const Entry *e = portOk ? find(externalPort, protocol) : nullptr;
        if (!e) return fault(714, "NoSuchEntryInArray");
        // The time left, not the lease granted: an entry of 3600 seconds asked for 10.5 seconds
        // later reports 3589. find() has just dropped expired entries. An entry without end
        // reports 0.
        const quint32 left =
            e->expires ? static_cast<quint32>(std::chrono::duration_cast<std::chrono::seconds>(*e->expires -
                                                                                               m_clock.monotonicTime())
                                                  .count())
                       : 0;
        return ok(QStringLiteral("<NewInternalPort>%1</NewInternalPort><NewInternalClient>%2</NewInternalClient>"
                                 "<NewEnabled>%3</NewEnabled><NewPortMappingDescription>%4</NewPortMappingDescription>"
                                 "<NewLeaseDuration>%5</NewLeaseDuration>")
                      .arg(e->internalPort)
                      .arg(e->internalClient, e->enabled, e->description.toHtmlEscaped())
                      .arg(left));
    }
    if (action == QLatin1String("AddPortMapping")) {
        bool internalOk = false, leaseOk = false;
        const quint16 internalPort = argument(body, QStringLiteral("NewInternalPort")).toUShort(&internalOk);
        const quint32 lease = argument(body, QStringLiteral("NewLeaseDuration")).toUInt(&leaseOk);
        const QString client = argument(body, QStringLiteral("NewInternalClient"));
        // External port 0 is refused, as is a client that is not an IP address. The protocol must
        // be written in capitals.
        if (!portOk || !internalOk || !leaseOk || externalPort == 0 || QHostAddress(client).isNull() ||
            (protocol != QLatin1String("TCP") && protocol != QLatin1String("UDP"))) {
            return fault(402, "Invalid Args");
        }
        const Entry *existing = find(externalPort, protocol);
        // Only another client's entry is a conflict. The same client may point the port at a new
        // internal port, which replaces the entry.
        if (existing && existing->internalClient != client) return fault(718, "ConflictInMappingEntry");
        QString description = argument(body, QStringLiteral("NewPortMappingDescription"));
        // The ampersand is decoded last. Decoded first, the text &amp;lt; would become &lt; and
        // then a plain <, instead of stopping at &lt;.
        description.replace(QLatin1String("&lt;"), QLatin1String("<"))
            .replace(QLatin1String("&gt;"), QLatin1String(">"))
            .replace(QLatin1String("&quot;"), QLatin1String("\""))
            .replace(QLatin1String("&apos;"), QLatin1String("'"))
            .replace(QLatin1String("&amp;"), QLatin1String("&"));
        // As miniupnpd does: the client's own entry for the same internal port only gets the new
        // lease and keeps its description; another internal port replaces the entry.
        if (existing && existing->internalPort == internalPort) description = existing->description;
        // The empty nonce marks the entry as not made over PCP. The pointer to the existing entry
        // is not used past this point, since install() may overwrite or move what it points to.
        Entry entry{externalPort, protocol, client, internalPort, description,
                    argument(body, QStringLiteral("NewEnabled")), lease, {}, std::nullopt};
        if (!install(std::move(entry))) return fault(718, "ConflictInMappingEntry");
        return ok({});
    }
    if (action == QLatin1String("DeletePortMapping")) {
        // find() drops expired leases first, so deleting a mapping whose lease has run out gives
        // 714, just as for one that never existed.
        if (!portOk || !find(externalPort, protocol)) return fault(714, "NoSuchEntryInArray");
        removeEntry(externalPort, protocol);
        return ok({});
    }
    return fault(401, "Invalid Action");
}

}  // namespace tolvan::hostservices::router
