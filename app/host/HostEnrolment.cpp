/*
 * Finds or obtains the host's installation and puts it into the shared state. Sources are tried
 * from the cheapest on: memory, the keychain, then a request to the control plane. Identities that
 * come from a request are saved before they are adopted, because adopting is the step that may be
 * refused when the run or the user has changed during the wait.
 */
#include "host/HostEnrolment.h"

#include "account/CredentialStoreError.h"
#include "core/JsonCodec.h"
#include "host/ErrorText.h"
#include "hostservices/HostServiceControl.h"
#include "hostservices/HostServiceSupervisorError.h"
#include "keychain/Keychain.h"

namespace tolvan::host {
namespace {

using account::HostInstallation;

// The statuses of a keychain that cannot be read until it is unlocked.
bool isLockedKeychain(const account::CredentialStoreError &e) {
    // Other statuses are real failures, which the caller passes on unchanged.
    return e.status() == keychain::status::authFailed || e.status() == keychain::status::interactionNotAllowed;
}

HostInstallation installationOf(const protocol::HostEnrollmentResponse &response) {
    return {response.hostDeviceId, response.credential};
}

}  // namespace

QString HostEnrolment::scopedAccount(const std::string &userID) {
    // User "u1" gets "host-installation:u1", so accounts that take turns on one computer keep
    // separate identities.
    return QStringLiteral("host-installation:") + QString::fromStdString(userID);
}

HostEnrolment::HostEnrolment(HostAppContext &context) : m_context(context) {}

QCoro::Task<HostInstallation> HostEnrolment::ensureHostInstallation(std::stop_token stop,
                                                                   protocol::ControlPlaneClient controlPlane) {
    auto &state = m_context.state;
    // An installation in memory was adopted earlier, so it is returned without a keychain read or
    // a request.
    if (const auto known = state.installation.value()) {
        state.localHostDeviceID.set(known->hostDeviceId);
        co_return *known;
    }
    if (!state.authenticatedUserID) throw protocol::ControlPlaneClientError::invalidConfiguration();
    // A copy, since the state's user may change during the awaits below; adopt() compares the two.
    const std::string userID = *state.authenticatedUserID;
    const auto &store = m_context.credentialStore;

    std::optional<HostInstallation> stored;
    bool fromLegacy = false;
    // A locked keychain is kept apart from an empty one: taking it for empty would enrol this
    // computer again. The flag carries the case out of the handler, where co_await is not allowed.
    bool locked = false;
    try {
        stored = store.load<HostInstallation>(scopedAccount(userID));
        if (!stored) {
            stored = store.load<HostInstallation>(kLegacyAccount);
            fromLegacy = stored.has_value();
        }
    } catch (const account::CredentialStoreError &e) {
        if (!isLockedKeychain(e)) throw;
        locked = true;
    }

    if (locked) {
        auto &services = m_context.platform.hostServices;
        const auto key = services.hostRecoveryKey();
        // Recovery needs both the running agent and its key; without either there is nothing to
        // prove this host's identity with, and no request is made.
        if (!services.isAgentRunning() || !key) {
            throw hostservices::HostServiceSupervisorError(hostservices::HostServiceSupervisorError::Case::agentExited);
        }
        const auto response = co_await controlPlane.recoverHostInstallation(stop, key->toStdString());
        const auto recovered = installationOf(response);
        save(recovered, userID);
        co_return adopt(stop, recovered, userID);
    }

    if (!stored) {
        const auto response = co_await controlPlane.enrollHost(stop, m_context.computerDisplayName().toStdString());
        const auto enrolled = installationOf(response);
        save(enrolled, userID);
        co_return adopt(stop, enrolled, userID);
    }

    // Binding comes before the move to the scoped account: if it throws, the legacy item is still
    // as it was.
    co_await controlPlane.bindDevice(stop, stored->credential);
    if (fromLegacy) {
        // Written before the legacy item is removed, so that a failed save leaves one copy in the
        // keychain.
        save(*stored, userID);
        try {
            store.remove(kLegacyAccount);
        } catch (const account::CredentialStoreError &) {
            // The legacy copy may stay; the scoped one is read first from now on.
        }
    }
    co_return adopt(stop, *stored, userID);
}

// The keychain is written even when the run that asked has ended meanwhile: the identity is the
// asking user's, and dropping it would cost an enrolment (or, after a recovery, the only valid
// credential) at the next sign-in.
void HostEnrolment::save(const HostInstallation &installation, const std::string &userID) const {
    const auto json = protocol::dumpJson(installation.toJson());
    m_context.credentialStore.save(QByteArray::fromStdString(json), scopedAccount(userID));
}

HostInstallation HostEnrolment::adopt(const std::stop_token &stop, HostInstallation installation,
                                      const std::string &userID) {
    // Both checks come before the first assignment, so a refused installation leaves the state
    // untouched.
    throwIfStopped(stop);
    auto &state = m_context.state;
    // If user A asked and B has signed in since, A's identity stays in the keychain but does not
    // become B's. After a sign-out the empty optional differs from any id as well.
    if (state.authenticatedUserID != userID) throw async::Cancelled();  // another run's user by now
    state.installation.set(installation);
    state.localHostDeviceID.set(installation.hostDeviceId);
    return installation;
}

}  // namespace tolvan::host
