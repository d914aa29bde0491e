#pragma once
#include "account/CredentialStore.h"
#include "account/EndpointRegistry.h"
#include "account/HostInstallation.h"
#include "account/RemoteAccountInventory.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/HostStatusResponse.h"
#include "core/PairedMac.h"
#include "host/AccountChange.h"
#include "host/ControllerRecords.h"
#include "host/Heartbeat.h"
#include "host/HostAppContext.h"
#include "host/HostAppPlatform.h"
#include "host/HostAppSeams.h"
#include "host/HostAppState.h"
#include "host/HostCollaborators.h"
#include "host/HostEnrolment.h"
#include "host/HostOperations.h"
#include "host/HostRestart.h"
#include "host/HostRoom.h"
#include "host/LocalState.h"
#include "host/Pairing.h"
#include "host/SignOut.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::host {
namespace testing {
struct HostAppModelAccess;
}

// The host side of the application: one instance per process, made by the composition root first
// among the long-lived models and kept until the process ends.
//
// The model is the hosting state (state(): the observable properties that the dashboard and the
// menu-bar item read, and the bookkeeping its parts share) and the owner of its collaborators
// (the permission, power and router coordinators, the account clients, the media room) and of
// its parts, one per concern: the local state, the account change, enrolment, heartbeat,
// pairing, controller records, sign-out, restart and refresh. The session handling (given only
// the model's HostOperations, and reached only through HostSession) and the start-up pipeline
// are made through HostAppSeams; the session owns its own state and devices. The session
// handling is the delegate of the media room. Making the model starts only the session's
// desktop-change listener: no hosting, no request. Main thread only; its tasks run under its
// lifetime and stop when it goes, while an operation that a caller awaits on its own stop token
// must end before the model does.
class HostAppModel final : private HostOperations {
public:
    HostAppModel(HostAppPlatform platform, HostCollaborators collaborators, HostAppSeams seams);
    // Cancels the service task, the transfer cleanup and the history import, in this order, then
    // stops every task of the model and of its session and releases everything. Stops no process,
    // tunnel, room or capturer by itself.
    ~HostAppModel();
    HostAppModel(const HostAppModel &) = delete;
    HostAppModel &operator=(const HostAppModel &) = delete;

    // What the model knows of hosting; views read the observable properties and observe `changed`.
    const HostAppState &state() const { return m_state; }
    HostSession &session() { return *m_session; }
    HostingPipeline &pipeline() { return *m_pipeline; }

    // The installation's credential, none before enrolment; the shell hands it with
    // localHostDeviceID to the controller side, which then leaves this Mac out.
    std::optional<std::string> installationCredential() const;
    // A new client of the local control plane on every read.
    protocol::ControlPlaneClient localControlPlane() const { return m_context.localControlPlane(); }
    // The media room of the session in progress: made on the first read, the same one afterwards.
    std::shared_ptr<room::Room> room() { return m_room.current(); }
    HostRoom &rooms() { return m_room; }
    void refreshKeepAwakeStatus() { m_localState.refreshKeepAwakeStatus(); }

    // Account change and local state.
    QCoro::Task<> startHosting(std::stop_token stop, std::string userID) {
        return m_accountChange.startHosting(std::move(stop), std::move(userID));
    }
    QCoro::Task<> refreshLocalState(std::stop_token stop) override {
        return m_localState.refreshLocalState(std::move(stop));
    }

    // Enrolment.
    QCoro::Task<account::HostInstallation> ensureHostInstallation(std::stop_token stop,
                                                                  protocol::ControlPlaneClient controlPlane) {
        return m_enrolment.ensureHostInstallation(std::move(stop), std::move(controlPlane));
    }

    // Status and heartbeat.
    std::optional<protocol::Uuid> sessionForHeartbeat() const { return m_heartbeat.sessionForRequest(); }
    QCoro::Task<bool> applyHeartbeat(std::stop_token stop, protocol::HostStatusResponse status,
                                     std::optional<protocol::Uuid> sessionAtRequest) override {
        return m_heartbeat.applyHeartbeat(std::move(stop), std::move(status), sessionAtRequest);
    }
    QCoro::Task<protocol::HostStatusResponse> sendHeartbeat(std::stop_token stop,
                                                            protocol::ControlPlaneClient controlPlane,
                                                            account::HostInstallation installation) {
        return m_heartbeat.sendHeartbeat(std::move(stop), std::move(controlPlane), std::move(installation));
    }

    // Pairing.
    QCoro::Task<> refreshPairState(std::stop_token stop, bool force) {
        return m_pairing.refreshPairState(std::move(stop), force);
    }
    QCoro::Task<bool> updatePairing(std::stop_token stop, std::optional<QString> code,
                                    std::optional<protocol::PairedMac> pairedMac, bool remove) {
        return m_pairing.updatePairing(std::move(stop), std::move(code), std::move(pairedMac), remove);
    }
    // The dashboard dismisses the pairing error it shows.
    void clearPairingError() { m_state.pairingError.set(std::nullopt); }
    QCoro::Task<> registerPairCodeIfNeeded(std::stop_token stop, account::HostInstallation installation,
                                           std::string credential, std::string userID) {
        return m_pairing.registerPairCodeIfNeeded(std::move(stop), std::move(installation), std::move(credential),
                                                  std::move(userID));
    }
    QCoro::Task<std::vector<protocol::PairedMac>> collectPairedMacs(std::stop_token stop,
                                                                    std::vector<account::RemotePairRecord> records) {
        return m_pairing.collectPairedMacs(std::move(stop), std::move(records));
    }

    // Controller records.
    QCoro::Task<> recordVerifiedControllerSession(std::stop_token stop) override {
        return m_records.recordVerifiedControllerSession(std::move(stop));
    }
    void importLegacyHistoryIfNeeded(const std::string &userID, const account::HostInstallation &installation) {
        m_records.importLegacyHistoryIfNeeded(userID, installation);
    }

    // Sign-out and presence.
    QCoro::Task<> signOut(std::stop_token stop) { return m_signOut.signOut(std::move(stop)); }
    QCoro::Task<> clearLocalPresence(std::stop_token stop, account::HostInstallation installation) {
        return m_signOut.clearLocalPresence(std::move(stop), std::move(installation));
    }

    // Restart and manual refresh.
    QCoro::Task<> restartHosting(std::stop_token stop) { return m_restart.restartHosting(std::move(stop)); }
    QCoro::Task<> refreshStatus(std::stop_token stop) { return m_restart.refreshStatus(std::move(stop)); }

    // Stops the service task and the session poll and waits for both; nothing maps or starts the
    // agent again afterwards. Leaves the model's other tasks to its destructor.
    QCoro::Task<> stopHosting(std::stop_token stop);
    // Stops and forgets the hosting run's direct tunnel, which removes its availability and
    // signalling from the database. Never fails.
    QCoro::Task<> stopDirectTunnel();

private:
    // The parts' access to the model, and nobody else's: a view or presenter reads state() only.
    friend class HostCommands;
    friend class HostOwnership;
    friend class HostStartupPipeline;
    friend class DirectRoute;
    friend struct testing::HostAppModelAccess;
    HostAppContext &context() { return m_context; }

    // What the session handling uses of hosting.
    std::stop_token lifetime() const override { return m_lifetime.get_token(); }
    HostRoom &mediaRoom() override { return m_room; }
    std::shared_ptr<HostTunnel> directPeerTunnel() const override { return m_state.directPeerTunnel; }
    std::optional<account::HostInstallation> installation() const override { return m_state.installation.value(); }
    bool isHostingFor(const std::string &userID, const protocol::Uuid &hostDeviceId) const override {
        return m_state.authenticatedUserID == userID && m_state.hasInstallationFor(hostDeviceId);
    }
    protocol::PermissionState eventPostingPermission() const override { return m_state.eventPostingPermission; }
    protocol::PermissionState screenCapturePermission() const override {
        return m_state.readiness.value().screenCapture;
    }
    protocol::HostConnectionState connectionState() const override { return m_state.connectionState; }
    void showConnection(protocol::HostConnectionState state) override { m_state.connectionState.set(state); }
    void showStatus(QString message) override { m_state.statusMessage.set(std::move(message)); }
    void clearServiceError() override;
    QCoro::Task<> resetPublicRoute(std::stop_token stop) override;

    HostAppPlatform m_platform;
    HostCollaborators m_collaborators;
    std::stop_source m_lifetime;
    HostAppState m_state;
    const account::CredentialStore m_credentialStore;
    const account::EndpointRegistry m_endpointRegistry;
    const account::RemoteAccountInventory m_accountInventory;
    std::unique_ptr<HostSession> m_session;
    std::unique_ptr<HostingPipeline> m_pipeline;
    HostRoom m_room;
    HostAppContext m_context;
    LocalState m_localState;
    HostEnrolment m_enrolment;
    Pairing m_pairing;
    Heartbeat m_heartbeat;
    ControllerRecords m_records;
    AccountChange m_accountChange;
    SignOut m_signOut;
    HostRestart m_restart;
};

}  // namespace tolvan::host
