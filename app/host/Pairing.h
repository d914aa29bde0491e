#pragma once
#include "account/HostInstallation.h"
#include "account/RemotePairRecord.h"
#include "core/PairedMac.h"
#include "host/HostAppContext.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::async {
class Clock;
}
namespace tolvan::http {
class HttpClient;
}

namespace tolvan::host {

// Pairing between this Mac and other Macs of the account: the pair code, the list of paired
// Macs with a reachability probe of each, the refresh of the pair state that the dashboard shows,
// and the user's pairing actions. All pairing data lives at the account service. Main thread only.
class Pairing {
public:
    // How long a paired Mac's health endpoint may take to answer.
    static constexpr std::chrono::seconds kProbeTimeout{5};
    // The last-seen time of a Mac that has not answered: before any real answer.
    static constexpr protocol::ServiceDate kNeverSeen{};

    // An unforced pair refresh waits this long after the one before.
    static constexpr std::chrono::seconds kPairRefreshHold{15};

    // `context` must outlive this.
    explicit Pairing(HostAppContext &context);

    // Registers the pair code when none is, fetches the pairings and probes the paired Macs,
    // then publishes the list while the user and the installation are unchanged. Unforced, it
    // does nothing within 15 s of the last refresh that got this far. A failure is shown in
    // pairingError (while the user is unchanged); the list stays. Never fails.
    QCoro::Task<> refreshPairState(std::stop_token stop, bool force);

    // Exactly one action: with `code` a pairing request by that code as typed; else with
    // `pairedMac` its acceptance (or with `remove` its removal); else none. Registers the pair
    // code first and refreshes the pair state after a successful action. Dropped while another
    // action runs, before enrolment and while signed out. A failure is shown in pairingError
    // while the installation is unchanged. Answers true after a successful action while the user and
    // the installation are those of the start, false otherwise. Never fails; throws
    // async::Cancelled when `stop` stops.
    QCoro::Task<bool> updatePairing(std::stop_token stop, std::optional<QString> code,
                                std::optional<protocol::PairedMac> pairedMac, bool remove);
    // Registers this Mac's pair code with the account service unless one is registered in this
    // hosting run, and shows it while the user and the installation are unchanged. Throws the
    // account service's error unchanged.
    QCoro::Task<> registerPairCodeIfNeeded(std::stop_token stop, account::HostInstallation installation,
                                           std::string credential, std::string userID);
    // The paired Macs of the records, each probed at its endpoint, all at once; sorted by name
    // (case-insensitive, in the user's locale). Never fails.
    QCoro::Task<std::vector<protocol::PairedMac>> collectPairedMacs(std::stop_token stop,
                                                                    std::vector<account::RemotePairRecord> records);
    // One record as a paired Mac: online when GET "tolvan-remote/health" below its endpoint
    // answers 200 within 5 s. Only an https endpoint with a host is probed. Never fails.
    static QCoro::Task<protocol::PairedMac> pairedMac(std::stop_token stop, std::shared_ptr<http::HttpClient> http,
                                                      async::Clock &clock, account::RemotePairRecord record);
    // The probe URL of an endpoint, or none for one that is not https or names no host.
    static std::optional<QString> healthURL(const protocol::Url &endpoint);

private:
    HostAppContext &m_context;
};

}  // namespace tolvan::host
