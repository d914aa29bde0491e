#pragma once
#include "account/HostInstallation.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/Url.h"
#include "host/DirectRoute.h"
#include "host/HostFailureStage.h"
#include "host/HostOwnership.h"
#include "host/HostingPipeline.h"
#include "host/PortMappingRoute.h"
#include "host/PublicRoute.h"

#include <QCoro/QCoroTask>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stop_token>
#include <string>

namespace tolvan::host {

class HostAppModel;

// The start-up pipeline that makes a signed-in computer reachable and keeps it so. A pass runs
// the stages in order: host services, enrolment, direct-peer availability, session polling,
// local heartbeat, router mapping, certificate port, media route, Caddy route, the wait for a
// missing certificate, public verification (with a repair when it fails), certificate port release, directory publication,
// legacy directory cleanup, second heartbeat, ready. After a complete pass it waits 2 s and runs
// the next. A failure is reported under its stage's code and retried after 2, 5, 15, 30, then
// 60 s; a router without automatic mapping switches the host to the direct route; an ownership
// conflict stops the pipeline. While a controller is connected over the direct tunnel, a pass
// keeps the loopback media route instead of the public one.
//
// Made by the host model's seam; it uses the model, the model's router port mapping, the agent
// supervisor and the account clients, and `publicRoute` for the host services' public route.
// Main thread only.
class HostStartupPipeline final : public HostingPipeline {
public:
    static constexpr std::array<std::chrono::seconds, 5> kRetryDelays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                                      std::chrono::seconds(15), std::chrono::seconds(30),
                                                                      std::chrono::seconds(60)};
    static constexpr std::chrono::seconds kPassInterval{2};
    static constexpr std::chrono::seconds kRenewalWindow{172800};
    static constexpr std::chrono::seconds kDirectoryRecheck{3600};
    static constexpr std::chrono::milliseconds kVerificationPause{500};
    static constexpr int kVerificationAttempts = 2;
    static constexpr int kRepairVerificationAttempts = 20;
    static constexpr std::chrono::milliseconds kCertificatePoll{25};

    // `model` and `publicRoute` must outlive this; nothing is called on the model before its
    // constructor has returned.
    HostStartupPipeline(HostAppModel &model, PublicRoute &publicRoute);

    QCoro::Task<> runHostingPipeline(std::stop_token stop, std::string userID) override;

    // Makes Caddy serve `publicURL`, with a new revision when the mapping was just made or renewed.
    QCoro::Task<> ensurePublicRoute(std::stop_token stop, protocol::Url publicURL, PortMappingRoute mapping);
    // Asks the host's own status through `client` up to `attempts` times, 0.5 s apart; throws the
    // last attempt's error in stage publicVerification.
    QCoro::Task<> verifyPublicRoute(std::stop_token stop, protocol::ControlPlaneClient client,
                                    account::HostInstallation installation, int attempts);
    // Logs and shows a failure with its code and the retry notice, then refreshes the local state.
    QCoro::Task<> reportRecovery(std::stop_token stop, HostFailureStage stage, QString errorText,
                                 std::chrono::seconds retryDelay);

    DirectRoute &directRoute() { return m_directRoute; }
    HostOwnership &ownership() { return m_ownership; }

private:
    enum class PassEnd { complete, directConnection };
    struct Run;

    QCoro::Task<PassEnd> runPass(std::stop_token stop, Run &run);
    // Waits, looking every 0.1 s, until Caddy holds a certificate for `host`, at most as long as
    // the repair's verification would; the verification that follows decides. Throws Cancelled.
    QCoro::Task<> awaitCertificate(std::stop_token stop, const std::string &host);
    QCoro::Task<> repairPublicRoute(std::stop_token stop, Run &run, const protocol::Url &publicURL,
                                    const protocol::ControlPlaneClient &publicClient,
                                    const account::HostInstallation &installation, bool renewal);
    QCoro::Task<> publishEndpoint(std::stop_token stop, Run &run, const protocol::Url &publicURL,
                                  const account::HostInstallation &installation);
    // In the direct route: publishes the endpoint the public route would have, when the router
    // or the STUN server names the address; throws in stage firebaseDirectory.
    QCoro::Task<> publishUnmappedEndpoint(std::stop_token stop, Run &run, const account::HostInstallation &installation);
    // The failure handling after a pass that ended with `error`; false when the pipeline ends.
    QCoro::Task<bool> handleFailure(std::stop_token stop, Run &run, std::exception_ptr error);
    bool stillHosting(const std::stop_token &stop, const std::string &userID) const;
    // After every wait of a pass: a stop, a sign-out or another user ends the pass silently.
    void stillFor(const std::stop_token &stop, const std::string &userID) const;

    HostAppModel &m_model;
    PublicRoute &m_publicRoute;
    DirectRoute m_directRoute;
    HostOwnership m_ownership;
};

}  // namespace tolvan::host
