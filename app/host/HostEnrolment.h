#pragma once
#include "account/HostInstallation.h"
#include "controlplane/ControlPlaneClient.h"
#include "host/HostAppContext.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::host {

// This Mac's identity at its local control plane. Main thread only.
class HostEnrolment {
public:
    // The keychain account of a user's installation, and the one of earlier builds.
    static QString scopedAccount(const std::string &userID);
    static inline const QString kLegacyAccount = QStringLiteral("host-installation");

    // `context` must outlive this.
    explicit HostEnrolment(HostAppContext &context);

    // The installation the host uses from now on: the one in memory; else the signed-in user's
    // from the keychain (or the legacy item, copied to the user's account and removed), bound
    // again; else a new enrolment under the computer's name; when the keychain is locked, a
    // re-issue with the running agent's recovery key. An identity that a request gave is saved
    // under the user it was asked for; it becomes the model's only while that user is still
    // signed in and `stop` has not stopped, else async::Cancelled is thrown. Fails with
    // ControlPlaneClientError::invalidConfiguration while nobody is signed in, with
    // HostServiceSupervisorError::agentExited when a locked keychain meets no running agent with
    // a recovery key, and otherwise with the keychain's or the client's error unchanged.
    QCoro::Task<account::HostInstallation> ensureHostInstallation(std::stop_token stop,
                                                                  protocol::ControlPlaneClient controlPlane);

private:
    void save(const account::HostInstallation &installation, const std::string &userID) const;
    account::HostInstallation adopt(const std::stop_token &stop, account::HostInstallation installation,
                                    const std::string &userID);

    HostAppContext &m_context;
};

}  // namespace tolvan::host
