#pragma once
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

namespace tolvan::hostservices {

// The host's control over its services agent, as the host runtime uses it. The implementation is
// HostServiceSupervisor; tests use testing/FakeHostServiceControl. start() and the route
// commands are served one at a time, in the order they were called. Main thread only.
class HostServiceControl {
public:
    // Called under the serialisation right before a command is sent; an exception it throws ends
    // the call with that exception and nothing is sent.
    using CommandPrecondition = std::function<void()>;

    virtual ~HostServiceControl() = default;

    // Brings the agent up: keeps a running agent that answers its ping, else launches a new one.
    // On return its services are up and hostRecoveryKey() holds the key they were given. Fails
    // with HostServiceSupervisorError, HostDataMigrationError, account::CredentialStoreError,
    // protocol::DecodingError or std::system_error. A stop ends the wait with async::Cancelled;
    // an agent already launching still completes its start.
    virtual QCoro::Task<> start(std::stop_token stop) = 0;
    // Moves the media server to this public route; true when it was restarted for it (and is not
    // yet known to answer). The addresses are passed through unchanged.
    virtual QCoro::Task<bool> applyRoute(std::stop_token stop, const QString &publicIPv4, const QString &privateIPv4,
                                         std::uint16_t liveKitTCPPort, std::uint16_t liveKitUDPPort,
                                         CommandPrecondition precondition = {}) = 0;
    // Moves the media server to its loopback route; true when it was restarted for it.
    virtual QCoro::Task<bool> applyDirectPeerRoute(std::stop_token stop) = 0;
    // Ends the agent (it stops its services) and forgets it and its key. Blocks for a bounded time.
    virtual void stop() = 0;

    // Whether an agent is held and its process runs.
    virtual bool isAgentRunning() = 0;
    // The recovery key in the running agent's environment; none until its services are up.
    virtual std::optional<QString> hostRecoveryKey() const = 0;
};

}  // namespace tolvan::hostservices
