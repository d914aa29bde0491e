#include "host/Pairing.h"

#include "async/Clock.h"
#include "async/TaskScope.h"
#include "host/ErrorText.h"
#include "http/HttpClient.h"
#include "http/HttpError.h"
#include "http/UrlParts.h"

#include <QCollator>

#include <algorithm>

namespace tolvan::host {
namespace {

using protocol::PairedMac;

QCoro::Task<> probeInto(std::shared_ptr<std::vector<PairedMac>> results, std::shared_ptr<http::HttpClient> http,
                        async::Clock *clock, account::RemotePairRecord record, std::stop_token stop) {
    auto mac = co_await Pairing::pairedMac(stop, std::move(http), *clock, std::move(record));
    throwIfStopped(stop);
    results->push_back(std::move(mac));  // in the order the probes finish
}

}  // namespace

Pairing::Pairing(HostAppContext &context) : m_context(context) {}

QCoro::Task<bool> Pairing::updatePairing(std::stop_token stop, std::optional<QString> code,
                                         std::optional<PairedMac> pairedMac, bool remove) {
    const auto lifetime = m_context.lifetime;  // tells, after a wait, whether the model is still there
    auto &state = m_context.state;
    if (state.isUpdatingPair.value()) co_return false;
    const auto installation = state.installation.value();
    if (!installation || !state.authenticatedUserID) co_return false;
    const std::string userID = *state.authenticatedUserID;
    state.isUpdatingPair.set(true);
    state.pairingError.set(std::nullopt);

    std::optional<QString> failure;
    try {
        co_await registerPairCodeIfNeeded(stop, *installation, installation->credential, userID);
        throwIfStopped(stop);
        if (code) {
            co_await m_context.accountInventory.requestPairing(stop, installation->hostDeviceId,
                                                               installation->credential, code->toStdString(), userID);
        } else if (pairedMac) {
            co_await m_context.accountInventory.respondToPairing(stop, installation->hostDeviceId, pairedMac->id,
                                                                 installation->credential, remove, userID);
        }
        throwIfStopped(stop);
        co_await refreshPairState(stop, true);
    } catch (const async::Cancelled &) {
        if (!lifetime.stop_requested()) state.isUpdatingPair.set(false);
        throw;
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (lifetime.stop_requested()) throw async::Cancelled();
    const bool unchanged = state.hasInstallationFor(installation->hostDeviceId);
    if (failure && unchanged) state.pairingError.set(*failure);
    state.isUpdatingPair.set(false);
    co_return !failure && unchanged && state.authenticatedUserID == userID;
}

QCoro::Task<> Pairing::refreshPairState(std::stop_token stop, bool force) {
    auto &state = m_context.state;
    const auto installation = state.installation.value();
    if (!installation) co_return;
    if (!state.authenticatedUserID) co_return;
    const std::string userID = *state.authenticatedUserID;
    const auto now = m_context.platform.clock.monotonicTime();
    if (!force && state.nextPairRefreshAt && now < *state.nextPairRefreshAt) co_return;
    // Set before the requests, so that a failed refresh holds back the next unforced one too.
    state.nextPairRefreshAt = now + kPairRefreshHold;

    std::optional<std::vector<protocol::PairedMac>> paired;
    const auto failure = co_await failureText([&]() -> QCoro::Task<> {
        co_await registerPairCodeIfNeeded(stop, *installation, installation->credential, userID);
        throwIfStopped(stop);
        const auto snapshot = co_await m_context.accountInventory.fetchPairSnapshot(
            stop, installation->hostDeviceId, installation->credential, userID);
        throwIfStopped(stop);
        paired = co_await collectPairedMacs(stop, snapshot.pairedMacs);
    });
    throwIfStopped(stop);
    if (failure) {
        if (state.authenticatedUserID == userID) state.pairingError.set(*failure);
        co_return;
    }
    if (state.authenticatedUserID != userID || !state.hasInstallationFor(installation->hostDeviceId)) co_return;
    state.pairedMacs.set(std::move(*paired));
    state.pairingError.set(std::nullopt);
}

QCoro::Task<> Pairing::registerPairCodeIfNeeded(std::stop_token stop, account::HostInstallation installation,
                                                std::string credential, std::string userID) {
    auto &state = m_context.state;
    if (state.registeredPairCode) co_return;
    const auto code = co_await m_context.accountInventory.registerPairCode(stop, installation.hostDeviceId,
                                                                          std::move(credential), userID);
    throwIfStopped(stop);
    if (state.authenticatedUserID != userID || !state.hasInstallationFor(installation.hostDeviceId)) co_return;
    const auto text = QString::fromStdString(code);
    state.registeredPairCode = text;
    state.pairCode.set(text);
}

QCoro::Task<std::vector<PairedMac>> Pairing::collectPairedMacs(std::stop_token stop,
                                                               std::vector<account::RemotePairRecord> records) {
    auto results = std::make_shared<std::vector<PairedMac>>();
    if (records.empty()) co_return *results;
    {
        async::TaskScope probes(stop);
        auto *clock = &m_context.platform.clock;
        for (auto &record : records) {
            probes.spawn([results, http = m_context.platform.http, clock, record = std::move(record)](
                             std::stop_token probeStop) { return probeInto(results, http, clock, record, probeStop); });
        }
        co_await probes.join(stop);
    }
    throwIfStopped(stop);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(results->begin(), results->end(), [&](const PairedMac &a, const PairedMac &b) {
        return collator.compare(QString::fromStdString(a.displayName), QString::fromStdString(b.displayName)) < 0;
    });
    co_return *results;
}

QCoro::Task<PairedMac> Pairing::pairedMac(std::stop_token stop, std::shared_ptr<http::HttpClient> http,
                                          async::Clock &clock, account::RemotePairRecord record) {
    PairedMac mac{record.id, record.hostDeviceId, record.displayName, kNeverSeen, false, record.state};
    const auto url = record.endpoint ? healthURL(*record.endpoint) : std::nullopt;
    if (!url) co_return mac;
    try {
        http::HttpRequest request;
        request.url = *url;
        request.timeout = kProbeTimeout;
        const auto response = co_await http->send(std::move(request), stop);
        if (response.status == 200) {
            mac.isOnline = true;
            mac.lastSeenAt = protocol::ServiceDate(
                std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wallTime()));
        }
    } catch (const http::HttpError &) {
        // Unreachable: listed offline.
    }
    co_return mac;
}

std::optional<QString> Pairing::healthURL(const protocol::Url &endpoint) {
    auto parts = http::UrlParts::split(endpoint.text());
    if (!parts || !parts->scheme || !parts->host || parts->host->empty()) return std::nullopt;
    if (QString::fromStdString(*parts->scheme).compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    if (!parts->path.ends_with('/')) parts->path += '/';
    parts->path += "tolvan-remote/health";
    return QString::fromStdString(parts->text());
}

}  // namespace tolvan::host
