#pragma once
#include "account/RegisteredHostEndpoint.h"
#include "async/TaskHandle.h"
#include "controller/ConnectionLoop.h"
#include "controller/HostDirectory.h"
#include "controller/SessionContext.h"
#include "controlplane/ControlPlaneClient.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::controller {

// The hosts the signed-in user can connect to. The directory refresh lists the account's hosts
// (after a failed listing automatic refreshes pause for an hour, and one retry follows); the
// availability refresh adds the hosts paired with this computer, probes every candidate at once
// (a host's own control plane must list it; a paired host must answer its health probe) and
// publishes, in one step, the hosts that answered as online and the others as offline, the busy
// and publicly reachable sets and the selection. This computer's own host is never offered.
// A directory refresh asked while isRefreshingHosts is set (another directory refresh, or a view's
// availability refresh) returns at once: nothing waits behind a refresh under way (HostDirectory).
// Main thread only; the probes run as child tasks that do not touch the model.
class AccountHostDirectory final : public HostDirectory {
public:
    static constexpr std::chrono::seconds kRetryHold{3600};
    static constexpr char kDirectoryProjectID[] = "dov-remote-host";

    // Both must outlive this.
    AccountHostDirectory(SessionContext &context, ConnectionLoop &loop) : m_context(context), m_loop(loop) {}
    ~AccountHostDirectory() override { cancelDirectoryRetry(); }

    QCoro::Task<> refreshHosts(bool force) override;
    QCoro::Task<> refreshAvailability(std::string userID, bool reloadPairs) override;
    void removeExcludedHost() override;
    void cancelDirectoryRetry() override;
    void recheckBusyHost() override;

    // The entry of `candidate` as its own control plane lists it (its last-seen time and busy
    // flag, the candidate's name and endpoint), asked with the signed-in user's account token;
    // none when the control plane cannot be asked or does not list it. Throws only
    // async::Cancelled.
    static QCoro::Task<std::optional<protocol::OnlineHost>> onlineHost(std::stop_token stop,
                                                                       std::shared_ptr<http::HttpClient> http,
                                                                       protocol::AccountTokenProvider accountToken,
                                                                       account::RegisteredHostEndpoint candidate);

private:
    QCoro::Task<> listAndRefresh(std::string userID);
    void scheduleDirectoryRetry(std::string userID);
    QCoro::Task<> retryLater(std::stop_token stop, std::string userID);

    SessionContext &m_context;
    ConnectionLoop &m_loop;
    std::shared_ptr<async::TaskHandle> m_retryTask;
};

}  // namespace tolvan::controller
