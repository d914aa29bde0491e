#include "controller/ClientRegistration.h"

#include "controller/RemoteSessionError.h"
#include "core/JsonCodec.h"

namespace tolvan::controller {

using account::ClientInstallation;
using protocol::ControlPlaneClientError;

QString ClientRegistration::accountFor(const std::string &userID, const protocol::Uuid &hostDeviceId) {
    return QStringLiteral("client-installation:") + QString::fromStdString(userID) + QLatin1Char(':') +
           QString::fromStdString(hostDeviceId.toLowerString());
}

QCoro::Task<ClientInstallation> ClientRegistration::registerClient(std::stop_token stop, protocol::OnlineHost host,
                                                                   protocol::ControlPlaneClient controlPlane) {
    const auto alive = m_context.lifetime.watch();
    const auto userID = m_context.state.authenticatedUserID;
    if (!userID) throw ControlPlaneClientError::invalidConfiguration();
    const QString keychainAccount = accountFor(*userID, host.hostDeviceId);

    // An installation of this user kept without a host (a user-wide or an older build's item)
    // was issued by some other host: sending it here would hand that host's credential to this
    // one. Those items stay where they are; this host gets its own enrolment.
    const auto stored = m_context.credentialStore.load<ClientInstallation>(keychainAccount);
    if (stored) {
        bool known = true;
        try {
            co_await controlPlane.bindDevice(stop, stored->credential);
        } catch (const ControlPlaneClientError &e) {
            if (e.errorCase() != ControlPlaneClientError::Case::rejected || e.statusCode() != 401) throw;
            known = false;  // this control plane does not know the installation: enrol anew
        }
        alive.check();
        if (known) co_return keep(*stored, *userID, keychainAccount);
    }

    const auto computerName = m_context.platform.computerName.localizedName();
    const std::string displayName = computerName ? computerName->toStdString() : std::string("Mac");
    const auto enrolled = co_await controlPlane.enrollClient(stop, displayName);
    alive.check();
    co_return keep(ClientInstallation{enrolled.clientDeviceId, enrolled.credential}, *userID, keychainAccount);
}

ClientInstallation ClientRegistration::keep(const ClientInstallation &installation, const std::string &userID,
                                            const QString &keychainAccount) {
    auto &state = m_context.state;
    if (state.authenticatedUserID != userID) throw RemoteSessionError(RemoteSessionError::Case::attemptCancelled);
    m_context.credentialStore.save(QByteArray::fromStdString(protocol::dumpJson(installation.toJson())),
                                   keychainAccount);
    state.installation.set(installation);
    return installation;
}

}  // namespace tolvan::controller
