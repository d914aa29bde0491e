#pragma once
#include "account/AppleWebAuthorization.h"
#include "account/CredentialStore.h"
#include "async/AsyncMutex.h"
#include "async/Clock.h"
#include "async/TaskScope.h"
#include "core/JsonCodec.h"
#include "hostservices/HostServiceControl.h"
#include "hostservices/HostServiceLocations.h"
#include "hostservices/HostServiceSecrets.h"
#include "keychain/Keychain.h"
#include "process/ChildProcess.h"
#include "process/ProcessLauncher.h"

#include <chrono>
#include <utility>
#include <vector>
#include <memory>
#include <string>

namespace tolvan::hostservices {

class AgentChannel;

// Owns the one host services agent of the application: launches it with its keys in an exact
// environment, talks to it in JSON lines over its standard streams, and stops it. One instance,
// made by the composition root and injected. start() and the commands run one at a time in call
// order (a FIFO AsyncMutex); each runs as a task of the supervisor, so a caller that stops
// waiting leaves the agent's reply to be read in order. A reply that comes too late, or a line
// past the size cap, leaves the reply stream unusable: later commands fail without writing, and
// the next start() replaces the agent. Main thread only; waits never block it, except stop().
class HostServiceSupervisor final : public HostServiceControl {
public:
    // Silence allowed before each byte of a reply line, and the longest line without its line feed.
    static constexpr std::chrono::milliseconds kReplySilence{15'000};
    static constexpr std::size_t kMaxReplyLine = 16'383;
    // stop(): how long the agent gets after its input closes, then after SIGTERM, then after SIGKILL.
    static constexpr std::chrono::milliseconds kExitAfterInputClosed{10'000};
    static constexpr std::chrono::milliseconds kExitAfterTerminate{5'000};
    static constexpr std::chrono::milliseconds kExitAfterKill{5'000};

    // `launcher`, `keychain` and `clock` must outlive the supervisor.
    HostServiceSupervisor(process::ProcessLauncher &launcher, keychain::Keychain &keychain, async::Clock &clock,
                          HostServiceLocations locations, account::SecureRandom random = account::systemSecureRandom);
    // Stops the agent.
    ~HostServiceSupervisor() override;
    HostServiceSupervisor(const HostServiceSupervisor &) = delete;
    HostServiceSupervisor &operator=(const HostServiceSupervisor &) = delete;

    QCoro::Task<> start(std::stop_token stop) override;
    QCoro::Task<bool> applyRoute(std::stop_token stop, const QString &publicIPv4, const QString &privateIPv4,
                                 std::uint16_t liveKitTCPPort, std::uint16_t liveKitUDPPort,
                                 CommandPrecondition precondition = {}) override;
    QCoro::Task<bool> applyDirectPeerRoute(std::stop_token stop) override;
    // Closes the agent's input and waits for it to exit; after kExitAfterInputClosed it sends
    // SIGTERM, after kExitAfterTerminate SIGKILL, and reaps it. Then forgets the agent and its key.
    void stop() override;

    bool isAgentRunning() override;
    // With a router that is a local stand-in, its routes are on loopback, which the agent
    // otherwise refuses; applies from the next launch of the agent.
    void allowLoopbackRoutes(bool allow) { m_loopbackRoutes = allow; }
    // A PEM CA that the control plane trusts besides the system's for the identity service's
    // signing keys (the settings' cloud CA); empty: none. Applies from the next launch.
    void trustIdentityCa(QString file) { m_identityCaFile = std::move(file); }
    std::optional<QString> hostRecoveryKey() const override { return m_hostRecoveryKey; }
    // The agent launched last, kept after it exited until stop().
    std::optional<pid_t> agentProcessId() const;

    const account::CredentialStore &credentialStore() const { return m_credentialStore; }
    const HostServiceLocations &locations() const { return m_locations; }

private:
    using Request = std::vector<std::pair<std::string, std::string>>;  // string members in order
    template <class T, class Operation>
    QCoro::Task<T> serialised(std::stop_token caller, Operation operation);
    QCoro::Task<> runStart(std::stop_token caller, std::stop_token alive);
    QCoro::Task<bool> runRouteCommand(Request request, std::stop_token alive);
    QCoro::Task<protocol::Json> sendCommand(const Request &request, std::stop_token alive);
    QCoro::Task<protocol::Json> readReply(std::shared_ptr<AgentChannel> channel, std::stop_token alive);
    QCoro::Task<> migrateDataDirectory(std::stop_token alive);
    void launchAgent(const HostServiceSecrets &secrets, const std::string &recoveryKey);

    process::ProcessLauncher &m_launcher;
    bool m_loopbackRoutes = false;
    QString m_identityCaFile;
    async::Clock &m_clock;
    const account::CredentialStore m_credentialStore;
    const HostServiceLocations m_locations;
    const account::SecureRandom m_random;
    std::unique_ptr<process::ChildProcess> m_agent;
    std::shared_ptr<AgentChannel> m_channel;  // the agent's input and output pipes
    std::optional<QString> m_hostRecoveryKey;
    // Shared with the operations in flight, which may unwind after the supervisor is gone.
    std::shared_ptr<async::AsyncMutex> m_turns = std::make_shared<async::AsyncMutex>();
    async::TaskScope m_tasks;  // last: destroyed first, stops the operations
};

}  // namespace tolvan::hostservices
