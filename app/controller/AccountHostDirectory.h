#pragma once
#include "account/RegisteredHostEndpoint.h"
#include "async/AsyncMutex.h"
#include "async/OneShot.h"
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
// Refreshes take turns, first come first served: one asked while another runs waits for it and
// then runs, so none is lost; one asked while a refresh of its kind waits for its turn is served by
// that one, which starts after it was asked, so at most one of each kind waits. A periodic pass
// never holds one up (HostDirectory). Main thread only; the probes run as child tasks that do not
// touch the model.
class AccountHostDirectory final : public HostDirectory {
    // A refresh asked and waiting for its turn, with what the requests that joined it want.
    struct WaitingRefresh {
        bool force = false;        // a host refresh that skips the retry hold
        std::string userID;        // an availability refresh's user
        bool reloadPairs = false;  // an availability refresh that reads the pairings again
        async::OneShot<bool> done;
    };

public:
    static constexpr std::chrono::seconds kRetryHold{3600};
    static constexpr char kDirectoryProjectID[] = "dov-remote-host";

    // Both must outlive this.
    AccountHostDirectory(SessionContext &context, ConnectionLoop &loop) : m_context(context), m_loop(loop) {}
    ~AccountHostDirectory() override { cancelDirectoryRetry(); }

    QCoro::Task<> refreshHosts(bool force) override;
    QCoro::Task<> refreshAvailability(std::string userID, bool reloadPairs) override;
    QCoro::Task<> periodicAvailability(std::string userID) override;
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
    // The refreshes' bodies, run in their turn.
    QCoro::Task<> listAndRefresh(std::string userID);
    // `stop` ends the probes (Cancelled) before anything is published.
    QCoro::Task<> probeAndPublish(std::string userID, bool reloadPairs, std::stop_token stop);
    // The turn of an asked refresh, with the turns it locks, which may outlive the directory.
    struct Turn {
        std::shared_ptr<async::AsyncMutex> turns;
        async::AsyncMutex::Lock lock;  // after the turns: unlocked before they may go
    };
    // The turn of the asked refresh `waiting`, which `slot` holds while it waits: a periodic pass
    // under way gives way first; once the turn is there, `slot` is free for a later request.
    QCoro::Task<Turn> askedTurn(std::shared_ptr<WaitingRefresh> &slot, std::shared_ptr<WaitingRefresh> waiting);
    // The refreshes in their turn.
    QCoro::Task<> runRefreshHosts(std::shared_ptr<WaitingRefresh> waiting);
    QCoro::Task<> runRefreshAvailability(std::shared_ptr<WaitingRefresh> waiting);
    // Serves a refresh asked while `waiting` (one of its kind, not started) waits.
    QCoro::Task<> join(std::shared_ptr<WaitingRefresh> waiting);
    void scheduleDirectoryRetry(std::string userID);
    QCoro::Task<> retryLater(std::stop_token stop, std::string userID);

    SessionContext &m_context;
    ConnectionLoop &m_loop;
    std::shared_ptr<async::TaskHandle> m_retryTask;
    // Shared with the refreshes that wait for their turn, which may wake after the directory went.
    std::shared_ptr<async::AsyncMutex> m_turns = std::make_shared<async::AsyncMutex>();
    std::optional<std::stop_source> m_periodicPass;  // the one under way
    // The refreshes asked and not started yet, one of each kind at most.
    std::shared_ptr<WaitingRefresh> m_waitingHosts;
    std::shared_ptr<WaitingRefresh> m_waitingAvailability;
};

}  // namespace tolvan::controller
