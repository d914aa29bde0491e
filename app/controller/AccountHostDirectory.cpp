#include "controller/AccountHostDirectory.h"

#include "account/EndpointRegistry.h"
#include "async/Cancelled.h"
#include "async/TaskScope.h"
#include "controller/ControlPlaneHealth.h"
#include "controller/DirectAvailabilityRead.h"
#include "controller/HostAvailability.h"
#include "http/UrlParts.h"

#include <QCollator>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace tolvan::controller {

using account::RegisteredHostEndpoint;
using protocol::OnlineHost;
using protocol::Uuid;

namespace {

const QString kDirectoryFailed = QStringLiteral("Could not refresh Macs from Firebase. Press Retry to try again.");

// One candidate after its probe: its entry, and whether it answered.
struct Probed {
    OnlineHost entry;
    bool answered = false;
};

bool isHttps(const protocol::Url &url) {
    const auto parts = http::UrlParts::split(url.text());
    return parts && parts->scheme == "https";
}

OnlineHost unanswered(const RegisteredHostEndpoint &candidate) {
    return {candidate.hostDeviceID, candidate.displayName, distantPast(), candidate.url, std::nullopt};
}

// Probes one candidate and appends its outcome to `results` when it is done, so that the
// results stand in the order the probes finished. A directory host is asked beside the read of
// the availability, and not waited for once that says its public route does not answer.
QCoro::Task<> probe(std::stop_token stop, std::shared_ptr<http::HttpClient> http,
                    protocol::AccountTokenProvider accountToken, async::Clock &clock, RegisteredHostEndpoint candidate,
                    bool paired, const DirectAvailabilityRead &availability,
                    std::shared_ptr<std::vector<Probed>> results) {
    std::optional<OnlineHost> entry;
    if (paired) {
        // A paired host belongs to another account: it is asked nothing but its health.
        if (co_await isControlPlaneHealthy(stop, *http, candidate.url)) {
            entry = OnlineHost{
                candidate.hostDeviceID, candidate.displayName,
                protocol::ServiceDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wallTime())),
                candidate.url, std::nullopt};
        }
    } else {
        // Named: GCC 12 destroys a temporary of a co_await's full expression twice.
        const auto ask = [http, accountToken, candidate](std::stop_token s) {
            return AccountHostDirectory::onlineHost(std::move(s), http, accountToken, candidate);
        };
        const auto listed =
            co_await availability.probeBeside<std::optional<OnlineHost>>(stop, candidate.hostDeviceID, ask);
        if (listed) entry = *listed;
    }
    results->push_back(entry ? Probed{*entry, true} : Probed{unanswered(candidate), false});
}

}  // namespace

QCoro::Task<std::optional<OnlineHost>> AccountHostDirectory::onlineHost(std::stop_token stop,
                                                                         std::shared_ptr<http::HttpClient> http,
                                                                         protocol::AccountTokenProvider accountToken,
                                                                         RegisteredHostEndpoint candidate) {
    const protocol::ControlPlaneClient client(candidate.url, std::nullopt, std::move(http), std::move(accountToken));
    std::optional<protocol::OnlineHostsResponse> listed;
    try {
        listed = co_await client.onlineHosts(stop, std::nullopt);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {  // whatever went wrong, the host did not answer
        co_return std::nullopt;
    }
    for (const auto &host : listed->hosts) {
        if (host.hostDeviceId != candidate.hostDeviceID) continue;
        co_return OnlineHost{host.hostDeviceId, candidate.displayName, host.lastSeenAt, candidate.url, host.isBusy};
    }
    co_return std::nullopt;
}

QCoro::Task<> AccountHostDirectory::refreshHosts(bool force) {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;
    if (!state.authenticatedUserID || state.isRefreshingHosts.value()) co_return;
    const auto userID = *state.authenticatedUserID;
    if (!force && state.nextDirectoryRetryAt && m_context.platform.clock.wallTime() < *state.nextDirectoryRetryAt) {
        co_return;
    }
    state.isRefreshingHosts.set(true);
    co_await listAndRefresh(userID);  // throws only when the model goes
    alive.check();
    state.isRefreshingHosts.set(false);
    if (state.authenticatedUserID == userID) state.hasResolvedHostAvailability.set(true);
}

QCoro::Task<> AccountHostDirectory::listAndRefresh(std::string userID) {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;
    const auto &platform = m_context.platform;
    const account::EndpointRegistry registry(platform.http, kDirectoryProjectID, platform.accountPlaces, platform.user,
                                             platform.defaults, platform.clock);
    std::optional<std::vector<RegisteredHostEndpoint>> listed;
    try {
        listed = co_await registry.listHosts(m_context.lifetime.stop(), userID);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {  // every failure of the listing is handled alike, unshown
    }
    alive.check();
    if (state.authenticatedUserID != userID) co_return;

    if (listed) {
        state.hostDirectory.clear();
        for (auto &entry : *listed) state.hostDirectory.emplace(entry.hostDeviceID, std::move(entry));
        state.directoryError.set(std::nullopt);
        state.nextDirectoryRetryAt.reset();
        cancelDirectoryRetry();
        co_await refreshAvailability(userID, true);
        co_return;
    }

    state.directoryError.set(kDirectoryFailed);
    state.nextDirectoryRetryAt = platform.clock.wallTime() + kRetryHold;
    co_await refreshAvailability(userID, false);
    alive.check();
    // These two run even when the user changed meanwhile; the retry then finds another user.
    state.statusMessage.set(state.directoryError.value().value_or(QStringLiteral("Could not refresh Macs.")));
    scheduleDirectoryRetry(userID);
}

void AccountHostDirectory::scheduleDirectoryRetry(std::string userID) {
    cancelDirectoryRetry();
    m_retryTask = m_context.lifetime.startTask(
        [this, userID = std::move(userID)](std::stop_token stop) { return retryLater(std::move(stop), userID); });
}

QCoro::Task<> AccountHostDirectory::retryLater(std::stop_token stop, std::string userID) {
    const auto alive = m_context.lifetime.watch();
    co_await m_context.platform.clock.sleepFor(stop, kRetryHold);
    alive.check();
    auto &state = m_context.state;
    if (state.authenticatedUserID != userID) co_return;
    state.nextDirectoryRetryAt.reset();
    co_await refreshHosts(false);
}

void AccountHostDirectory::cancelDirectoryRetry() {
    if (const auto task = std::exchange(m_retryTask, nullptr)) task->cancel();
}

QCoro::Task<> AccountHostDirectory::refreshAvailability(std::string userID, bool reloadPairs) {
    const auto alive = m_context.lifetime.watch();
    const auto stop = m_context.lifetime.stop();
    auto &state = m_context.state;
    const auto &platform = m_context.platform;
    if (state.authenticatedUserID != userID) co_return;

    // Candidates: the directory but this computer's own host, then the paired hosts.
    std::map<Uuid, RegisteredHostEndpoint> candidates;
    for (const auto &[id, entry] : state.hostDirectory) {
        if (id != state.excludedHostID) candidates.emplace(id, entry);
    }
    if (reloadPairs) {
        state.pairedHostEndpoints.clear();
        std::optional<account::RemotePairSnapshot> snapshot;
        if (state.excludedHostID && state.macHostCredential) {
            const auto thisMac = *state.excludedHostID;
            const auto credential = *state.macHostCredential;
            try {
                snapshot = co_await m_context.accountInventory.fetchPairSnapshot(stop, thisMac, credential, userID);
            } catch (const async::Cancelled &) {
                throw;
            } catch (const std::exception &) {  // the paired hosts drop out until the next reload
            }
            alive.check();
        }
        if (snapshot) {
            if (state.authenticatedUserID != userID) co_return;
            for (const auto &record : snapshot->pairedMacs) {
                if (record.state != "accepted" || candidates.contains(record.hostDeviceId) || !record.endpoint ||
                    !isHttps(*record.endpoint)) {
                    continue;
                }
                state.pairedHostEndpoints.insert_or_assign(record.hostDeviceId, *record.endpoint);
                candidates.emplace(record.hostDeviceId,
                                   RegisteredHostEndpoint{*record.endpoint, record.hostDeviceId, record.displayName});
            }
        }
    } else {
        const auto &lists = state.hostAvailability.value();
        const auto shownName = [&](const Uuid &id) -> std::string {
            for (const auto *list : {&lists.online, &lists.offline}) {
                for (const auto &host : *list) {
                    if (host.hostDeviceId == id) return host.displayName;
                }
            }
            return "Mac";
        };
        for (const auto &[id, url] : state.pairedHostEndpoints) {
            if (!candidates.contains(id)) candidates.emplace(id, RegisteredHostEndpoint{url, id, shownName(id)});
        }
    }
    std::set<Uuid> paired;
    for (const auto &[id, url] : state.pairedHostEndpoints) paired.insert(id);

    // Which hosts listen for direct peers (none known when that cannot be read), read beside the
    // probes.
    const DirectAvailabilityRead availability(platform.readDirectAvailability, stop, userID);

    // Every candidate at once; the results in the order the probes finish.
    auto results = std::make_shared<std::vector<Probed>>();
    {
        async::TaskScope probes(stop);
        for (const auto &[id, candidate] : candidates) {
            probes.spawn([http = platform.http, token = platform.accountToken, &clock = platform.clock, candidate,
                          isPaired = paired.contains(id), &availability, results](std::stop_token stop) {
                return probe(std::move(stop), http, token, clock, candidate, isPaired, availability, results);
            });
        }
        co_await probes.join(stop);
    }
    alive.check();
    // Only a Mac of the account that did not answer waits for the availability, which tells
    // whether the direct route reaches it.
    std::optional<DirectAvailability> listening;
    if (std::any_of(results->begin(), results->end(),
                    [&](const Probed &p) { return !p.answered && !paired.contains(p.entry.hostDeviceId); })) {
        listening = co_await availability.result(stop);
        alive.check();
    }
    QCollator byName;  // the user's locale
    byName.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(results->begin(), results->end(), [&](const Probed &a, const Probed &b) {
        return byName.compare(QString::fromStdString(a.entry.displayName),
                              QString::fromStdString(b.entry.displayName)) < 0;
    });

    if (state.authenticatedUserID != userID) co_return;
    std::set<Uuid> reachable, seen, busy;
    for (const auto &[entry, answered] : *results) {
        seen.insert(entry.hostDeviceId);
        if (answered) reachable.insert(entry.hostDeviceId);
        if (entry.isBusy == true) busy.insert(entry.hostDeviceId);
    }
    state.publiclyReachableHostIDs.set(reachable);
    auto &rejected = state.busyFromRejectedConnectIDs;
    std::erase_if(rejected, [&](const Uuid &id) { return !seen.contains(id); });
    for (const auto &[entry, answered] : *results) {
        // A host that says it is free is no longer held busy by an earlier refusal.
        if (answered && entry.isBusy == false) rejected.erase(entry.hostDeviceId);
    }
    busy.insert(rejected.begin(), rejected.end());
    state.busyHostIDs.set(busy);
    const auto &selected = state.selectedHostID.value();
    if (state.connectionError.value() == RemoteSessionState::kBusyHostText && selected && !busy.contains(*selected)) {
        state.connectionError.set(std::nullopt);
    }

    // A Mac of the account that did not answer on its public route is offered while it listens
    // for direct peers (or while that cannot be read): the direct tunnel reaches it. A paired Mac
    // is reached at its grant's endpoint or not at all, so one that did not answer is offline.
    HostAvailability lists;
    for (const auto &[entry, answered] : *results) {
        if (entry.hostDeviceId == state.excludedHostID) continue;
        const bool direct =
            !paired.contains(entry.hostDeviceId) && (!listening || listening->contains(entry.hostDeviceId));
        (answered || direct ? lists.online : lists.offline).push_back(entry);
    }
    state.hostAvailability.set(std::move(lists));

    if (state.desiredHost) co_return;  // a wanted connection keeps its selection and status
    const auto &online = state.hostAvailability.value().online;
    const auto isOnline = [&](const Uuid &id) {
        return std::any_of(online.begin(), online.end(), [&](const OnlineHost &h) { return h.hostDeviceId == id; });
    };
    if (state.selectedHostID.value() && !isOnline(*state.selectedHostID.value()))
        state.selectedHostID.set(std::nullopt);
    if (!state.selectedHostID.value() && online.size() == 1) state.selectedHostID.set(online.front().hostDeviceId);
    if (const auto host = state.selectedHost()) {
        state.statusMessage.set(QStringLiteral("Selected ") + QString::fromStdString(host->displayName) +
                                QLatin1Char('.'));
    } else {
        state.statusMessage.set(online.empty() ? QStringLiteral("No Macs found.") : QStringLiteral("Choose a Mac."));
    }
}

void AccountHostDirectory::removeExcludedHost() {
    auto &state = m_context.state;
    const auto excluded = state.excludedHostID;
    if (!excluded) return;
    state.hostAvailability.modify([&](HostAvailability &lists) {
        for (auto *list : {&lists.online, &lists.offline}) {
            std::erase_if(*list, [&](const OnlineHost &host) { return host.hostDeviceId == *excluded; });
        }
    });
    if (state.selectedHostID.value() == excluded) state.selectedHostID.set(std::nullopt);
}

void AccountHostDirectory::recheckBusyHost() {
    auto &state = m_context.state;
    const auto selected = state.selectedHostID.value();
    if (!selected || !state.busyHostIDs.value().contains(*selected)) return;
    state.busyFromRejectedConnectIDs.erase(*selected);
    state.busyHostIDs.modify([&](auto &ids) { ids.erase(*selected); });
    state.connectionError.set(std::nullopt);
    m_loop.connect();
}

}  // namespace tolvan::controller
