#pragma once
#include "hostservices/HostServiceControl.h"
#include "http/HttpClient.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostservices {

// Hands the router's public route to the agent and waits, when the agent restarted the media
// server for it, until the media server answers again. Holds no state of its own.
//
// Main thread only; every wait suspends. The services, the session and the clock must outlive it.
class HostServicesRoute {
public:
    static constexpr int kMediaAttempts = 20;
    static constexpr std::chrono::seconds kMediaRequestTimeout{1};
    static constexpr std::chrono::milliseconds kMediaPause{250};

    // `mediaReadinessURL` is where the media server answers HTTP once it is up.
    HostServicesRoute(HostServiceControl &services, std::shared_ptr<http::HttpClient> session, async::Clock &clock,
                      QString mediaReadinessURL = QStringLiteral("http://127.0.0.1:7880"));

    // Sends the agent's "route" command with the four values unchanged (the agent checks them)
    // once `publicIPv4` has four "."-separated parts, empty ones counted. When the media server
    // was restarted, asks it up to 20 times, each with a one-second time-out and a pause of 250 ms
    // after a failure; any HTTP answer, whatever its status, means it is up. Throws
    // account::EndpointRegistryError (invalidEndpoint) for a public address of another shape or a
    // media server that did not answer, the supervisor's error unchanged, or async::Cancelled.
    // `precondition` goes with the command to the supervisor (see HostServiceControl::applyRoute).
    QCoro::Task<> applyHostServicesRoute(std::stop_token stop, QString publicIPv4, QString privateIPv4,
                                         std::uint16_t liveKitTCPPort, std::uint16_t liveKitUDPPort,
                                         HostServiceControl::CommandPrecondition precondition = {});

private:
    QCoro::Task<> waitForMediaServer(std::stop_token stop);

    HostServiceControl &m_services;
    std::shared_ptr<http::HttpClient> m_session;
    async::Clock &m_clock;
    QString m_mediaReadinessURL;
};

}  // namespace tolvan::hostservices
