#pragma once
#include "account/ClientInstallation.h"
#include "controller/SessionContext.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/OnlineHost.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <stop_token>

namespace tolvan::controller {

// Makes sure this controller is enrolled at one host's control plane: it binds the
// installation kept for that host, or enrols anew when there is none or the host does not know
// it (401), and keeps the result in the keychain under that host's own account. Only the
// credential this host issued is ever sent to it. Main thread only.
class ClientRegistration {
public:
    explicit ClientRegistration(SessionContext &context) : m_context(context) {}

    // The installation bound at `controlPlane`, also published as the model's installation.
    // Throws ControlPlaneClientError (invalidConfiguration without a signed-in user; the bind's
    // refusals other than 401, the enrolment's), CredentialStoreError, the transport's errors,
    // RemoteSessionError::attemptCancelled when the signed-in user changed meanwhile, or
    // async::Cancelled.
    QCoro::Task<account::ClientInstallation> registerClient(std::stop_token stop, protocol::OnlineHost host,
                                                            protocol::ControlPlaneClient controlPlane);

    // The keychain account of this user's installation at one host.
    static QString accountFor(const std::string &userID, const protocol::Uuid &hostDeviceId);

private:
    // Keeps the installation under the host's account and publishes it, unless the user changed.
    account::ClientInstallation keep(const account::ClientInstallation &installation, const std::string &userID,
                                     const QString &keychainAccount);

    SessionContext &m_context;
};

}  // namespace tolvan::controller
