/*
 * Learns the host's public IPv4 address from a STUN server. The constructor splits the server URL
 * into host and port; each probe then resolves the host, sends a request and waits for the
 * matching answer. Nothing is kept between probes, so each one resolves the name again.
 */
#include "hostservices/router/StunAddressProbe.h"

#include "async/Clock.h"
#include "async/OneShot.h"
#include "core/StunBinding.h"
#include "net/DatagramChannel.h"

#include <QHostInfo>
#include <QRandomGenerator>

#include <array>
#include <chrono>

namespace tolvan::hostservices::router {
namespace {

using namespace std::chrono_literals;
using protocol::StunBinding;

constexpr std::array kAttemptTimeouts{250ms, 500ms, 1000ms};
constexpr qsizetype kReceiveBuffer = 548;  // the most a STUN server sends over UDP without MTU discovery
constexpr std::uint16_t kDefaultPort = 3478;

}  // namespace

StunAddressProbe::StunAddressProbe(const QString &serverURL, async::Clock &clock) : m_clock(clock) {
    QString rest = serverURL;
    if (rest.startsWith(QLatin1String("stun:"))) rest.remove(0, 5);
    const auto colon = rest.lastIndexOf(QLatin1Char(':'));
    bool portRead = false;
    const auto port = colon < 0 ? 0 : rest.mid(colon + 1).toUShort(&portRead);
    m_host = colon < 0 ? rest : rest.left(colon);
    if (m_host.startsWith(QLatin1Char('[')) && m_host.endsWith(QLatin1Char(']'))) m_host = m_host.mid(1, m_host.size() - 2);
    // A port that is missing, zero or out of range falls back to the default: "stun:host:70000"
    // does not fit 16 bits and gives 3478.
    m_port = portRead && port != 0 ? port : kDefaultPort;
}

QCoro::Task<std::optional<QHostAddress>> StunAddressProbe::serverAddress(std::stop_token stop) {
    QHostAddress literal;
    if (literal.setAddress(m_host)) {
        if (literal.protocol() != QAbstractSocket::IPv4Protocol) co_return std::nullopt;
        co_return literal;
    }
    if (m_host.isEmpty()) co_return std::nullopt;
    // The callback holds a copy of `found` because the lookup may finish after this coroutine has
    // been cancelled and its locals are gone.
    async::OneShot<QHostInfo> found;
    QHostInfo::lookupHost(m_host, [found](const QHostInfo &info) { found.complete(info); });
    const auto info = co_await found.wait(stop);
    for (const auto &address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) co_return address;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> StunAddressProbe::publicIPv4(std::stop_token stop) {
    const auto server = co_await serverAddress(stop);
    if (!server) co_return std::nullopt;
    // All attempts share one transaction id, so a late answer to the first request still counts
    // during the second or third wait.
    StunBinding::TransactionId id{};
    for (auto &b : id) b = static_cast<std::uint8_t>(QRandomGenerator::system()->bounded(256));
    const auto request = QByteArray::fromStdString(StunBinding::request(id));
    net::DatagramChannel channel(*server, m_port, m_clock);
    for (const auto timeout : kAttemptTimeouts) {
        if (!channel.send(request)) continue;
        // The deadline is fixed per attempt: a stray datagram 100 ms into the 250 ms wait leaves
        // 150 ms, not a fresh 250 ms.
        const auto deadline = m_clock.monotonicTime() + timeout;
        // An answer to another request, or anything else, does not end this attempt's wait.
        for (std::chrono::nanoseconds left = timeout; left > 0ns; left = deadline - m_clock.monotonicTime()) {
            const auto reply = co_await channel.receive(stop, left, kReceiveBuffer);
            if (!reply) break;
            const auto mapped = StunBinding::mappedAddress(reply->toStdString(), id);
            if (mapped) co_return QHostAddress(mapped->ipv4).toString();
        }
    }
    co_return std::nullopt;
}

}  // namespace tolvan::hostservices::router
