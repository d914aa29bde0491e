#pragma once
#include "account/HostInstallation.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/Uuid.h"

#include <QCoro/QCoroTask>

#include <stop_token>
#include <string>

namespace tolvan::host {

class HostAppModel;
struct HostAppState;

// The host's direct peer side as the start-up pipeline drives it: the host-role tunnel that
// listens for controllers, the start of session polling, and the direct route, which serves media
// on loopback for the tunnel when the router offers no public route. Main thread only.
class DirectRoute {
public:
    // `model` must outlive this; nothing is called on it before its constructor has returned.
    explicit DirectRoute(HostAppModel &model);

    // Makes the hosting run's tunnel and has it listen, once: returns at once while a tunnel is
    // held. Rethrows the listening failure, keeping no tunnel; throws async::Cancelled when
    // `stop` stops or the signed-in user changed meanwhile (the new tunnel is stopped then).
    QCoro::Task<> advertiseDirectPeerAvailability(std::stop_token stop, std::string userID,
                                                  protocol::Uuid hostDeviceID);
    // Starts the session poll of this hosting run unless one runs. Never fails.
    void startSessionPolling(const std::string &userID, const account::HostInstallation &installation,
                             const protocol::ControlPlaneClient &controlPlane);
    // Serves media on the loopback route for the tunnel, refreshes the status and pair state,
    // clears the error banner and shows "Ready for a direct peer connection." while idle. Throws
    // the tunnel's, the agent's or the status request's error, or async::Cancelled.
    QCoro::Task<> activateDirectRoute(std::stop_token stop, std::string userID, account::HostInstallation installation,
                                      protocol::ControlPlaneClient controlPlane);
    // Stops the session poll and the direct tunnel of this hosting run. Never fails; throws
    // async::Cancelled when `stop` stops.
    QCoro::Task<> stopDirectPeer(std::stop_token stop);

private:
    HostAppModel &m_model;
};

// Clears the error banner: no error, no code, no message.
void clearServiceError(HostAppState &state);

}  // namespace tolvan::host
