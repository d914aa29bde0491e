#include "host/HostStartupPipeline.h"

#include "account/EndpointRegistryError.h"
#include "async/Cancelled.h"
#include "async/Clock.h"
#include "host/ErrorText.h"
#include "host/HostAppModel.h"
#include "host/HostStageError.h"
#include "hostservices/HostServiceControl.h"
#include "hostservices/router/NATPortMappingCoordinatorError.h"
#include "log/Log.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <type_traits>

namespace tolvan::host {
namespace {

const QString kReady = QStringLiteral("Ready. Open Tolvan Remote on a signed-in device.");
const QString kOwnershipText =
    QStringLiteral("This Mac is linked to another account. Remove the previous link to use it with this account.");
constexpr char kOwnershipReason[] = "Device belongs to a different account.";

// Thrown by the route command's precondition when a direct connection opened during the pass.
struct DirectConnectionOpened final : std::exception {};

// Waits for `task` and gives its failure the stage, by the wrapping rule.
template <class T>
QCoro::Task<T> staged(HostFailureStage stage, QCoro::Task<T> task) {
    try {
        co_return co_await std::move(task);
    } catch (...) {
        std::rethrow_exception(inStage(std::current_exception(), stage));
    }
}

bool isOwnershipConflict(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const protocol::ControlPlaneClientError &e) {
        return e.errorCase() == protocol::ControlPlaneClientError::Case::rejected && e.statusCode() == 403 &&
               e.reason() == kOwnershipReason;
    } catch (...) {
        return false;
    }
}

// Whether the router offers no automatic mapping at all, so that the direct route stands in.
bool isAutomaticMappingImpossible(const std::exception_ptr &error) {
    using Case = hostservices::router::NATPortMappingCoordinatorError::Case;
    try {
        std::rethrow_exception(error);
    } catch (const hostservices::router::NATPortMappingCoordinatorError &e) {
        return e.errorCase() == Case::automaticMappingUnavailable || e.errorCase() == Case::gatewayNotFound;
    } catch (...) {
        return false;
    }
}


std::string newRevision() { return protocol::Uuid::random().toString(); }

// The stage a failure names and the error it wraps; unknown and the failure itself otherwise.
std::pair<HostFailureStage, std::exception_ptr> stageOf(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const HostStageError &e) {
        return {e.stage(), e.underlying()};
    } catch (...) {
        return {HostFailureStage::unknown, error};
    }
}

}  // namespace

struct HostStartupPipeline::Run {
    std::string userID;
    std::int64_t failureCount = 0;
};

HostStartupPipeline::HostStartupPipeline(HostAppModel &model, PublicRoute &publicRoute)
    : m_model(model), m_publicRoute(publicRoute), m_directRoute(model), m_ownership(model) {}

bool HostStartupPipeline::stillHosting(const std::stop_token &stop, const std::string &userID) const {
    return !stop.stop_requested() && m_model.context().state.authenticatedUserID == userID;
}

void HostStartupPipeline::stillFor(const std::stop_token &stop, const std::string &userID) const {
    if (!stillHosting(stop, userID)) throw async::Cancelled();
}

QCoro::Task<> HostStartupPipeline::runHostingPipeline(std::stop_token stop, std::string userID) {
    Run run{std::move(userID)};
    auto &clock = m_model.context().platform.clock;
    try {
        for (;;) {
            if (!stillHosting(stop, run.userID)) co_return;
            std::exception_ptr failure;
            try {
                const auto end = co_await runPass(stop, run);
                co_await clock.sleepFor(stop, kPassInterval);
                if (end == PassEnd::complete) run.failureCount = 0;
                continue;
            } catch (...) {
                failure = std::current_exception();
            }
            // A stopped pipeline touches nothing more: the model may be gone by now.
            if (stop.stop_requested()) co_return;
            if (!co_await handleFailure(stop, run, failure)) co_return;
        }
    } catch (const async::Cancelled &) {
        // A stopped wait ends the pipeline.
    } catch (const std::exception &e) {
        qCCritical(log::hostConnection, "The start-up pipeline ended: %s", qUtf8Printable(describeError(e)));
    }
}

QCoro::Task<HostStartupPipeline::PassEnd> HostStartupPipeline::runPass(std::stop_token stop, Run &run) {
    auto &context = m_model.context();
    auto &state = context.state;
    auto &portMapping = *context.collaborators.natPortMapping;
    const auto &userID = run.userID;

    co_await staged(HostFailureStage::hostServices, context.platform.hostServices.start(stop));
    stillFor(stop, userID);

    const auto local = m_model.localControlPlane();
    const auto installation =
        co_await staged(HostFailureStage::installation, m_model.ensureHostInstallation(stop, local));
    stillFor(stop, userID);
    const auto hostID = installation.hostDeviceId;

    const auto advertisementFailure =
        co_await failureText([&] { return m_directRoute.advertiseDirectPeerAvailability(stop, userID, hostID); });
    stillFor(stop, userID);
    if (advertisementFailure) {
        qCCritical(log::directPeer, "Direct availability advertisement failed without blocking the public route: %s",
                   qUtf8Printable(*advertisementFailure));
    }

    m_directRoute.startSessionPolling(userID, installation, local);

    co_await staged(HostFailureStage::localHeartbeat, m_model.sendHeartbeat(stop, local, installation));
    stillFor(stop, userID);

    const auto mapping = co_await staged(HostFailureStage::routeMapping, portMapping.refreshMappings(stop, hostID));
    stillFor(stop, userID);

    const auto directConnectionOpen = [&state] {
        return state.directPeerTunnel && state.directPeerTunnel->hasPeerConnection();
    };
    if (directConnectionOpen()) {
        co_await m_directRoute.activateDirectRoute(stop, userID, installation, local);
        co_return PassEnd::directConnection;
    }

    const auto publicURL = protocol::Url::parse("https://" + mapping.publicIPv4.toStdString() + ":" +
                                                std::to_string(mapping.httpsPort));
    if (mapping.publicIPv4.isEmpty() || !publicURL) {
        throw HostStageError(HostFailureStage::routeMapping,
                             std::make_exception_ptr(account::EndpointRegistryError(
                                 account::EndpointRegistryError::Case::invalidEndpoint)));
    }
    const auto host = mapping.publicIPv4.toStdString();

    const bool renewal = m_publicRoute.caddyCertificateNeedsRenewal(host, kRenewalWindow);
    if (renewal) {
        co_await staged(HostFailureStage::routeMapping, portMapping.mapCertificatePort(stop, hostID));
        stillFor(stop, userID);
    }

    // A direct connection may have opened while this pass waited. It is looked at again under the
    // agent's serialisation, right before the command that would move its media server away.
    bool directConnectionOpened = false;
    try {
        co_await m_publicRoute.applyHostServicesRoute(stop, mapping.publicIPv4, mapping.privateIPv4,
                                                      mapping.liveKitTCPPort, mapping.liveKitUDPPort,
                                                      [directConnectionOpen] {
                                                          if (directConnectionOpen()) throw DirectConnectionOpened();
                                                      });
    } catch (const DirectConnectionOpened &) {
        directConnectionOpened = true;
    } catch (...) {
        std::rethrow_exception(inStage(std::current_exception(), HostFailureStage::liveKitRoute));
    }
    stillFor(stop, userID);
    if (directConnectionOpened) {
        co_await m_directRoute.activateDirectRoute(stop, userID, installation, local);
        co_return PassEnd::directConnection;
    }

    const auto publicClient = context.controlPlaneAt(*publicURL);

    bool routeWorks = true;
    try {
        co_await ensurePublicRoute(stop, *publicURL, mapping);
        stillFor(stop, userID);
        // Caddy obtains a missing certificate once the route is loaded; verifying before it
        // has one only fails and sends the pass into the repair.
        if (renewal) {
            co_await awaitCertificate(stop, host);
            stillFor(stop, userID);
        }
        co_await verifyPublicRoute(stop, publicClient, installation, kVerificationAttempts);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {
        routeWorks = false;  // the repair decides; this failure is neither logged nor shown
    }
    stillFor(stop, userID);
    if (!routeWorks) co_await repairPublicRoute(stop, run, *publicURL, publicClient, installation, renewal);

    if (!m_publicRoute.caddyCertificateNeedsRenewal(host, kRenewalWindow)) {
        co_await portMapping.releaseCertificatePort(stop, hostID);
    }
    co_await portMapping.removeLegacyHTTPSMapping(stop, hostID);

    stillFor(stop, userID);

    co_await publishEndpoint(stop, run, *publicURL, installation);

    if (!state.didCheckLegacyPrimary) {
        const auto cleanupFailure =
            co_await failureText([&] { return context.endpointRegistry.removeLegacyPrimaryHost(stop, hostID, userID); });
        stillFor(stop, userID);
        if (cleanupFailure) {
            qCCritical(log::hostDirectory, "[%s] Could not remove this Host's legacy primary record: %s",
                       qUtf8Printable(diagnosticCode(HostFailureStage::firebaseLegacyCleanup)),
                       qUtf8Printable(*cleanupFailure));
        }
        state.didCheckLegacyPrimary = true;
    }

    const auto secondStatus =
        co_await staged(HostFailureStage::postRouteHeartbeat, m_model.sendHeartbeat(stop, local, installation));
    stillFor(stop, userID);
    co_await m_model.refreshPairState(stop, false);
    stillFor(stop, userID);

    m_model.importLegacyHistoryIfNeeded(userID, installation);
    if (!m_model.session().activeSessionId() && !secondStatus.pendingSession) state.statusMessage.set(kReady);
    if (!state.didAttemptTransferCleanup) {
        state.didAttemptTransferCleanup = true;
        m_ownership.startTransferCleanup(userID, installation);
    }
    clearServiceError(state);
    if (state.directPeerTunnel) state.directPeerTunnel->setPublicRoute(true);
    m_model.refreshKeepAwakeStatus();
    co_await m_model.refreshLocalState(stop);
    stillFor(stop, userID);
    co_return PassEnd::complete;
}

QCoro::Task<> HostStartupPipeline::awaitCertificate(std::stop_token stop, const std::string &host) {
    auto &clock = m_model.context().platform.clock;
    const auto bound = kVerificationPause * kRepairVerificationAttempts;
    for (auto waited = std::chrono::milliseconds(0); waited < bound; waited += kCertificatePoll) {
        if (!m_publicRoute.caddyCertificateNeedsRenewal(host, std::chrono::seconds(0))) co_return;
        co_await clock.sleepFor(stop, kCertificatePoll);
    }
}

QCoro::Task<> HostStartupPipeline::repairPublicRoute(std::stop_token stop, Run &, const protocol::Url &publicURL,
                                                     const protocol::ControlPlaneClient &publicClient,
                                                     const account::HostInstallation &installation, bool renewal) {
    auto &portMapping = *m_model.context().collaborators.natPortMapping;
    std::exception_ptr failure;
    try {
        co_await staged(HostFailureStage::routeMapping, portMapping.mapCertificatePort(stop, installation.hostDeviceId));
        throwIfStopped(stop);
        co_await staged(HostFailureStage::tlsProxy, m_publicRoute.ensureCaddyRoute(stop, publicURL.text(), newRevision()));
        throwIfStopped(stop);
        co_await verifyPublicRoute(stop, publicClient, installation, kRepairVerificationAttempts);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (async::isCancellation(failure)) std::rethrow_exception(failure);
    // Port 80 stays mapped only while a certificate is still to be issued.
    if (!renewal) co_await portMapping.releaseCertificatePort(stop, installation.hostDeviceId);
    std::rethrow_exception(failure);
}

QCoro::Task<> HostStartupPipeline::publishEndpoint(std::stop_token stop, Run &run, const protocol::Url &publicURL,
                                                   const account::HostInstallation &installation) {
    auto &context = m_model.context();
    auto &state = context.state;
    const auto displayName = context.computerDisplayName();
    const bool due = state.nextPrimaryDirectoryCheckAt &&
                     context.platform.clock.monotonicTime() >= *state.nextPrimaryDirectoryCheckAt;
    if (state.lastPublishedEndpoint == publicURL && state.lastPublishedDisplayName == displayName && !due) co_return;
    co_await staged(HostFailureStage::firebaseDirectory,
                    context.endpointRegistry.publishHostEndpoint(stop, publicURL, installation.hostDeviceId,
                                                                 displayName.toStdString(), run.userID));
    stillFor(stop, run.userID);
    // The directory asks for no early re-check after a write.
    state.nextPrimaryDirectoryCheckAt.reset();
    state.lastPublishedEndpoint = publicURL;
    state.lastPublishedDisplayName = displayName;
}

QCoro::Task<> HostStartupPipeline::publishUnmappedEndpoint(std::stop_token stop, Run &run,
                                                           const account::HostInstallation &installation) {
    auto &portMapping = *m_model.context().collaborators.natPortMapping;
    const auto endpoint = co_await portMapping.unmappedEndpoint(stop, installation.hostDeviceId);
    stillFor(stop, run.userID);
    if (!endpoint) {
        qCWarning(log::hostDirectory) << "Neither the router nor the STUN server named this Host's public address; "
                                         "its directory record is left as it is";
        co_return;
    }
    co_await publishEndpoint(stop, run, *endpoint, installation);
}

QCoro::Task<> HostStartupPipeline::ensurePublicRoute(std::stop_token stop, protocol::Url publicURL,
                                                     PortMappingRoute mapping) {
    std::optional<std::string> revision;
    if (mapping.refreshedRoutes) revision = newRevision();
    co_await m_publicRoute.ensureCaddyRoute(stop, publicURL.text(), std::move(revision));
}

QCoro::Task<> HostStartupPipeline::verifyPublicRoute(std::stop_token stop, protocol::ControlPlaneClient client,
                                                     account::HostInstallation installation, int attempts) {
    std::exception_ptr last = std::make_exception_ptr(
        account::EndpointRegistryError(account::EndpointRegistryError::Case::invalidEndpoint));
    if (attempts <= 0) std::rethrow_exception(last);
    auto &clock = m_model.context().platform.clock;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            co_await client.hostStatus(stop, installation.hostDeviceId, installation.credential, false);
            co_return;
        } catch (...) {
            last = inStage(std::current_exception(), HostFailureStage::publicVerification);
        }
        if (attempt == attempts - 1) break;
        co_await clock.sleepFor(stop, kVerificationPause);
    }
    std::rethrow_exception(last);
}

QCoro::Task<bool> HostStartupPipeline::handleFailure(std::stop_token stop, Run &run, std::exception_ptr error) {
    auto &context = m_model.context();
    auto &state = context.state;
    if (!stillHosting(stop, run.userID)) co_return false;

    auto [stage, reported] = stageOf(error);

    if (isOwnershipConflict(reported)) {
        state.ownershipConflict.set(true);
        state.previousOwnerEmail.set(std::nullopt);
        state.hasServiceError.set(true);
        const auto code = diagnosticCode(HostFailureStage::ownershipConflict);
        state.serviceErrorCode.set(code);
        state.statusMessage.set("[" + code + "] " + kOwnershipText);
        // Hosting stops here: nothing of this run may go on serving controllers.
        co_await m_directRoute.stopDirectPeer(stop);
        throwIfStopped(stop);
        co_await m_ownership.lookUpPreviousOwner(stop, run.userID);
        co_return false;
    }

    bool ordinary = true;
    if (stage == HostFailureStage::routeMapping && isAutomaticMappingImpossible(reported) &&
        state.installation.value()) {
        std::exception_ptr directFailure;
        try {
            co_await m_directRoute.activateDirectRoute(stop, run.userID, *state.installation.value(),
                                                       m_model.localControlPlane());
        } catch (...) {
            directFailure = std::current_exception();
        }
        if (!directFailure) {
            // Controllers find the host by its record, which now names the route it would have.
            std::exception_ptr publishFailure;
            try {
                co_await publishUnmappedEndpoint(stop, run, *state.installation.value());
            } catch (const async::Cancelled &) {
                throw;
            } catch (...) {
                publishFailure = std::current_exception();
            }
            if (!publishFailure) {
                if (state.directPeerTunnel) state.directPeerTunnel->setPublicRoute(false);
                m_model.refreshKeepAwakeStatus();
                co_await m_model.refreshLocalState(stop);
                throwIfStopped(stop);
                co_await context.platform.clock.sleepFor(stop, kPassInterval);
                run.failureCount = 0;
                co_return true;
            }
            std::tie(stage, reported) = stageOf(publishFailure);
            ordinary = false;
        }
        if (directFailure) {
            if (async::isCancellation(directFailure)) std::rethrow_exception(directFailure);
            stage = HostFailureStage::directPeerRoute;
            reported =
                std::make_exception_ptr(HostRouteFallbackError(describeError(reported), describeError(directFailure)));
            ordinary = false;
        }
    }

    if (ordinary) {
        co_await context.collaborators.natPortMapping->resetMappings(stop);
        throwIfStopped(stop);
    }
    const auto index = std::clamp<std::int64_t>(run.failureCount, 0, kRetryDelays.size() - 1);
    const auto delay = kRetryDelays[static_cast<std::size_t>(index)];
    const auto nextCount = run.failureCount + 1;
    co_await reportRecovery(stop, stage, describeError(reported), delay);
    throwIfStopped(stop);
    co_await context.platform.clock.sleepFor(stop, delay);
    run.failureCount = nextCount;
    co_return true;
}

QCoro::Task<> HostStartupPipeline::reportRecovery(std::stop_token stop, HostFailureStage stage, QString errorText,
                                                  std::chrono::seconds retryDelay) {
    auto &state = m_model.context().state;
    const auto code = diagnosticCode(stage);
    qCCritical(log::hostConnection, "[%s] Host recovery required: %s", qUtf8Printable(code), qUtf8Printable(errorText));
    state.hasServiceError.set(true);
    state.serviceErrorCode.set(code);
    state.serviceErrorMessage.set(errorText);
    state.statusMessage.set(errorText + QStringLiteral(" Retrying automatically in ") +
                            QString::number(retryDelay.count()) + QStringLiteral(" seconds."));
    co_await m_model.refreshLocalState(stop);
}

}  // namespace tolvan::host
