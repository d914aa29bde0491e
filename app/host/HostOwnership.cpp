/*
 * Moves this computer from a previous owner's account to the signed-in one and tells the account
 * service to let the old owner go. During an ownership conflict the lookup only finds an e-mail
 * address to show, while the removal runs the transfer on the local control plane, stores the
 * installation under the new user and starts hosting again. The release is a separate, later step:
 * the removal leaves a record in the credential store, and the cleanup task sends it and erases
 * it. The steps share the model's state, which can change during any wait, so user and conflict
 * are compared again before results are written.
 */
#include "host/HostOwnership.h"

#include "account/ServicePath.h"
#include "async/Cancelled.h"
#include "host/ErrorText.h"
#include "host/HostAppModel.h"
#include "host/HostEnrolment.h"
#include "hostservices/HostServiceControl.h"
#include "log/Log.h"

namespace tolvan::host {
namespace {

using protocol::Json;
// Bounds one POST to the account service. The token fetch before it and the calls to the local
// control plane do not run under this limit.
constexpr std::chrono::seconds kRequestTimeout{15};

// The release still to be sent after this computer moved from the previous owner's account.
struct HostTransferCleanup {
    std::string previousOwnerId;
    // Compared with the installation's id before the release is sent, so a record left by another
    // host device is not used.
    protocol::Uuid hostDeviceId;

    // Reads the same two keys that toJson writes. A record can be loaded by a later run than the
    // one that saved it, so the names must change together.
    static HostTransferCleanup fromJson(const Json &value, const protocol::JsonPath &path) {
        const protocol::ObjectReader r(value, path);
        return {r.required<std::string>("previousOwnerId"), r.required<protocol::Uuid>("hostDeviceId")};
    }
    Json toJson() const {
        return protocol::ObjectWriter().add("previousOwnerId", previousOwnerId).add("hostDeviceId", hostDeviceId).take();
    }
};

// The installation kept for `userID`, else the one of earlier builds.
std::optional<account::HostInstallation> loadInstallation(const account::CredentialStore &store,
                                                          const std::string &userID) {
    // A scoped entry wins even when an earlier build's entry is still there. An error of either
    // load goes to the caller, unlike in loadInstallationOrNone.
    if (auto scoped = store.load<account::HostInstallation>(HostEnrolment::scopedAccount(userID))) return scoped;
    return store.load<account::HostInstallation>(HostEnrolment::kLegacyAccount);
}

// The same order of reading, but a load that throws counts as nothing found. The lookup uses this
// one because it only adds information to the conflict and must not fail.
std::optional<account::HostInstallation> loadInstallationOrNone(const account::CredentialStore &store,
                                                                const std::string &userID) {
    std::optional<account::HostInstallation> found;
    try {
        found = store.load<account::HostInstallation>(HostEnrolment::scopedAccount(userID));
    } catch (const std::exception &) {
    }
    if (found) return found;
    // A try of its own, so that an unreadable scoped entry does not keep the older entry from
    // being read.
    try {
        return store.load<account::HostInstallation>(HostEnrolment::kLegacyAccount);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace

HostOwnership::HostOwnership(HostAppModel &model) : m_model(model) {}

// Saving, loading and removing the record all build their key here. With the user id in it, two
// users' pending releases do not overwrite each other: "u1" gives "host-transfer-cleanup:u1".
QString HostOwnership::cleanupAccount(const std::string &userID) {
    return QStringLiteral("host-transfer-cleanup:") + QString::fromStdString(userID);
}

// The strings and the body are taken by value because the coroutine's frame must own them across
// the wait. The response is returned whatever its status, so each caller checks for 200 itself.
QCoro::Task<http::HttpResponse> HostOwnership::postToAccountService(std::stop_token stop, std::string path,
                                                                    Json body, std::string token) {
    const auto &platform = m_model.context().platform;
    http::HttpRequest request;
    request.method = "POST";
    request.url = QString::fromStdString(account::appendServicePath(platform.accountPlaces.accountServiceBaseURL, path));
    request.headers = {{"Authorization", "Bearer " + QByteArray::fromStdString(token)},
                       {"Content-Type", "application/json"}};
    request.body = QByteArray::fromStdString(protocol::dumpJson(body));
    request.timeout = kRequestTimeout;
    co_return co_await platform.http->send(std::move(request), stop);
}

QCoro::Task<> HostOwnership::lookUpPreviousOwner(std::stop_token stop, std::string userID) {
    auto &context = m_model.context();
    auto &state = context.state;
    const auto installation = loadInstallationOrNone(context.credentialStore, userID);
    if (!installation) co_return;
    // idToken takes no user id, so the platform's current user is compared with the wanted one
    // before a token is asked for.
    if (context.platform.user.currentUserID() != userID) co_return;

    std::optional<http::HttpResponse> response;
    // The lambda may capture by reference because this frame stays alive while it is awaited. It
    // fills `response` only in its last step, so `response` is read only after a failure has been
    // ruled out.
    const auto failure = co_await failureText([&]() -> QCoro::Task<> {
        const auto token = co_await context.platform.user.idToken(stop);
        throwIfStopped(stop);
        const Json body{{"hostDeviceId", installation->hostDeviceId.toLowerString()},
                        {"hostCredential", installation->credential}};
        response = co_await postToAccountService(stop, "v1/hosts/previous-owner/user", body, token);
    });
    // Checked before the failure is looked at, so that a stop ends the lookup as a cancellation
    // and is not logged as an error of the service.
    throwIfStopped(stop);
    if (failure) {
        qCCritical(log::hostAccount, "Previous owner user API failed: %s", qUtf8Printable(*failure));
        co_return;
    }
    if (response->status != 200) {
        qCCritical(log::hostAccount, "Previous owner user API returned HTTP %d", response->status);
        co_return;
    }
    Json answer;
    try {
        answer = protocol::parseJson(response->body.toStdString());
    } catch (const std::exception &e) {
        qCCritical(log::hostAccount, "Previous owner user API failed: %s", qUtf8Printable(describeError(e)));
        co_return;
    }
    // An answer without a usable user is no error. For example, {"user": null} parses, fails the
    // object test on the next lines and ends the lookup without a log entry.
    if (!answer.is_object()) co_return;
    const auto user = answer.find("user");
    if (user == answer.end() || !user->is_object()) co_return;
    // The signed-in user is not shown as their own previous owner. Only a string uid equal to
    // `userID` ends the lookup here.
    if (const auto uid = user->find("uid"); uid != user->end() && uid->is_string() && *uid == userID) co_return;
    const auto email = user->find("email");
    if (email == user->end() || !email->is_string() || email->get_ref<const std::string &>().empty()) co_return;
    // The token fetch and the request both waited. If another user signed in or the conflict was
    // settled meanwhile, the address no longer belongs on the screen.
    if (state.authenticatedUserID != userID || !state.ownershipConflict.value()) co_return;
    state.previousOwnerEmail.set(QString::fromStdString(email->get<std::string>()));
}

QCoro::Task<> HostOwnership::removePreviousLink(std::stop_token stop) {
    auto &context = m_model.context();
    auto &state = context.state;
    if (!state.ownershipConflict.value() || !state.authenticatedUserID) {
        throw protocol::ControlPlaneClientError::invalidConfiguration();
    }
    // A copy, not a reference into the state: the checks after each wait compare it with whoever
    // is signed in by then.
    const auto userID = *state.authenticatedUserID;
    // A failed load throws here, before anything has been changed locally or at the control plane.
    const auto installation = loadInstallation(context.credentialStore, userID);
    if (!installation) throw protocol::ControlPlaneClientError::invalidConfiguration();
    // After every wait: a sign-out, another user or a start of hosting meanwhile ends the removal,
    // so that hosting is never started again for a run that is over.
    const auto stillRemoving = [&] {
        throwIfStopped(stop);
        if (state.authenticatedUserID != userID || !state.ownershipConflict.value()) throw async::Cancelled();
    };

    co_await context.platform.hostServices.start(stop);
    stillRemoving();
    // Asks for the previous owner's id while the transfer has not yet been made; the release needs
    // that id later.
    const auto transfer =
        co_await context.localControlPlane().hostTransfer(stop, installation->hostDeviceId, installation->credential);
    stillRemoving();
    const HostTransferCleanup cleanup{transfer.previousOwnerId, installation->hostDeviceId};
    // Saved before the transfer, so that a run that ends right after it still leaves the previous
    // owner's id behind for the release. If the save throws, the transfer is not started.
    context.credentialStore.save(QByteArray::fromStdString(protocol::dumpJson(cleanup.toJson())),
                                 cleanupAccount(userID));
    co_await context.localControlPlane().transferHost(stop, installation->hostDeviceId, installation->credential);
    stillRemoving();

    // The scoped copy is written before the older entry is removed. An installation that was
    // loaded from the older entry is therefore stored in at least one place throughout.
    context.credentialStore.save(QByteArray::fromStdString(protocol::dumpJson(installation->toJson())),
                                 HostEnrolment::scopedAccount(userID));
    try {
        context.credentialStore.remove(HostEnrolment::kLegacyAccount);
    } catch (const std::exception &) {
        // The copy of earlier builds may stay; the user's own one is read first.
    }
    // No wait lies between here and the start of hosting, so no other coroutine gets a turn
    // through one. Once the conflict is cleared, stillRemoving would throw, so it must not be
    // called below this point.
    state.installation.set(*installation);
    state.localHostDeviceID.set(installation->hostDeviceId);
    state.ownershipConflict.set(false);
    state.previousOwnerEmail.set(std::nullopt);
    state.hasServiceError.set(false);
    state.serviceErrorCode.set(std::nullopt);
    state.serviceErrorMessage.set(std::nullopt);
    // The stopped pipeline's task has ended; without it, hosting starts anew for the same user.
    state.serviceTask.reset();
    co_await m_model.startHosting(stop, userID);
}

QCoro::Task<> HostOwnership::releasePreviousOwner(std::stop_token stop, std::string userID,
                                                  account::HostInstallation installation) {
    auto &context = m_model.context();
    std::optional<HostTransferCleanup> cleanup;
    try {
        // A record that cannot be read is treated as absent: nothing is sent and the entry is left
        // as it is.
        cleanup = context.credentialStore.load<HostTransferCleanup>(cleanupAccount(userID));
    } catch (const std::exception &) {
    }
    if (!cleanup || cleanup->hostDeviceId != installation.hostDeviceId) co_return;
    if (context.platform.user.currentUserID() != userID) co_return;

    std::optional<http::HttpResponse> response;
    auto failure = co_await failureText([&]() -> QCoro::Task<> {
        const auto token = co_await context.platform.user.idToken(stop);
        throwIfStopped(stop);
        // The ids come from the record and the credential from the installation. They belong
        // together because the host device ids were found equal above.
        const Json body{{"previousOwnerId", cleanup->previousOwnerId},
                        {"hostDeviceId", cleanup->hostDeviceId.toLowerString()},
                        {"hostCredential", installation.credential}};
        response = co_await postToAccountService(stop, "v1/hosts/release-previous", body, token);
    });
    throwIfStopped(stop);
    // Only a 200 erases the record. After any other status, such as 503, it stays stored and a
    // later hosting run can send it again.
    if (!failure && response->status == 200) {
        try {
            context.credentialStore.remove(cleanupAccount(userID));
        } catch (const std::exception &e) {
            // The release was accepted but its record is still stored, so a later run may send it
            // once more.
            failure = describeError(e);
        }
    }
    if (failure) qCCritical(log::hostDirectory, "Previous Host directory cleanup failed: %s", qUtf8Printable(*failure));
}

void HostOwnership::startTransferCleanup(const std::string &userID, const account::HostInstallation &installation) {
    auto &context = m_model.context();
    auto &state = context.state;
    // Cancelled without being waited for, so the old body may still be running when the new handle
    // takes the field.
    if (state.transferCleanupTask) state.transferCleanupTask->cancel();
    state.transferCleanupTask = async::TaskHandle::make(context.lifetime);
    // Serves only as an identity to compare with and is not dereferenced. The handle is stored
    // before the task starts, so the body finds it in the field even if it runs at once.
    const async::TaskHandle *self = state.transferCleanupTask.get();
    // The lambda is not a coroutine itself. It passes its captures by value into the body's frame,
    // which therefore does not depend on the lambda staying alive.
    state.transferCleanupTask->start([this, self, userID, installation](std::stop_token stop) {
        return transferCleanupTaskBody(std::move(stop), self, userID, installation);
    });
}

QCoro::Task<> HostOwnership::transferCleanupTaskBody(std::stop_token stop, const async::TaskHandle *self,
                                                     std::string userID, account::HostInstallation installation) {
    // A cancellation leaves through this line as an exception and skips the reset below.
    co_await releasePreviousOwner(stop, std::move(userID), std::move(installation));
    // A start of hosting may have replaced this task; the newer one keeps its field.
    auto &state = m_model.context().state;
    if (state.transferCleanupTask.get() == self) state.transferCleanupTask.reset();
}

}  // namespace tolvan::host
