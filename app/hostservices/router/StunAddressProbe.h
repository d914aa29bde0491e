#pragma once
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <optional>
#include <stop_token>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostservices::router {

// Asks the STUN server which public IPv4 address it sees this host at: one Binding Request over
// UDP, sent again when no answer came within 250 ms, then 500 ms, then 1 s. Main thread only.
class StunAddressProbe {
public:
    // `serverURL` is "stun:" host ":" port, the host an IPv4 address or a name (port 3478 when
    // none is given); `clock` must outlive the probe.
    StunAddressProbe(const QString &serverURL, async::Clock &clock);

    // The address in dotted form; none when the server cannot be resolved or gave no answer to
    // this request. Throws only async::Cancelled.
    QCoro::Task<std::optional<QString>> publicIPv4(std::stop_token stop);

private:
    QCoro::Task<std::optional<QHostAddress>> serverAddress(std::stop_token stop);

    QString m_host;
    std::uint16_t m_port = 0;
    async::Clock &m_clock;
};

}  // namespace tolvan::hostservices::router
