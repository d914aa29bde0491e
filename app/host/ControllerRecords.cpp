/*
 * Reports controller connections to the account service in two ways that share the state in the
 * app context. The record of the live session is posted inside the caller's own coroutine, while
 * the older history is copied page by page in a background task whose handle is kept in that
 * state. Both set a retry time before they send anything and clear it on success, so a failure
 * leaves the hold standing. Because the account or installation can change during a wait, both
 * check them again before they write down a success.
 */
#include "host/ControllerRecords.h"

#include "async/Clock.h"
#include "defaults/Defaults.h"
#include "host/ErrorText.h"
#include "log/Log.h"

#include <set>

namespace tolvan::host {

using protocol::ControllerDeviceFamily;

// `unknown` leaves the switch and shares the final return with any value that is not one of the
// enumerators.
std::string ControllerRecords::kindOf(ControllerDeviceFamily family) {
    switch (family) {
    case ControllerDeviceFamily::iPhone: return "iphone";
    case ControllerDeviceFamily::iPad: return "ipad";
    case ControllerDeviceFamily::mac: return "mac";
    case ControllerDeviceFamily::unknown: break;
    }
    return "unknown";
}

// The multi-argument `arg` fills both places in one pass, so a percent sign inside the user ID is
// not taken for a placeholder. A changed key format would make finished imports look undone, and
// they would run again.
QString ControllerRecords::importMarkerKey(const std::string &userID, const protocol::Uuid &hostDeviceId) {
    return QStringLiteral("tolvanRemote.legacyHistoryImported.%1.%2")
        .arg(QString::fromStdString(userID), QString::fromStdString(hostDeviceId.toLowerString()));
}

ControllerRecords::ControllerRecords(HostAppContext &context, HostSession &session)
    : m_context(context), m_session(session) {}

QCoro::Task<> ControllerRecords::recordVerifiedControllerSession(std::stop_token stop) {
    auto &state = m_context.state;
    if (!m_session.controllerReceivesScreen()) co_return;
    const auto activeSessionId = m_session.activeSessionId();
    if (!activeSessionId) co_return;
    if (m_session.connectedDevices().empty()) co_return;
    // Only the first connected device is recorded. It is copied, as are the user and session IDs
    // below, because the session and the state can change while the request waits.
    const auto device = m_session.connectedDevices().front();
    if (!device.clientDeviceId) co_return;
    const auto installation = state.installation.value();
    if (!installation || !state.authenticatedUserID) co_return;
    const std::string userID = *state.authenticatedUserID;
    const auto sessionId = *activeSessionId;

    const auto kind = kindOf(device.family);
    // Kind and name are part of the key, so renaming a controller from "iPad" to "Desk iPad"
    // within one session gives a new key and a second record.
    const auto key = sessionId.toString() + ":" + device.clientDeviceId->toString() + ":" + kind + ":" +
                     device.displayName.toStdString();
    if (state.lastPublishedHistoryKey == key) co_return;
    const auto now = m_context.platform.clock.monotonicTime();
    if (state.nextHistoryRetryAt && now < *state.nextHistoryRetryAt) co_return;
    // Set before the request: calls during it, and for a minute after a failure, post nothing.
    state.nextHistoryRetryAt = now + kRecordHold;

    const auto failure = co_await failureText([&] {
        return m_context.accountInventory.recordConnection(stop, installation->hostDeviceId, installation->credential,
                                                           *device.clientDeviceId, sessionId, kind,
                                                           device.displayName.toStdString(), userID);
    });
    throwIfStopped(stop);
    if (failure) {
        qCCritical(log::hostInventory, "Could not record a verified controller session: %s", qUtf8Printable(*failure));
        co_return;
    }
    // An answer that arrives after a change of account or installation is dropped here; otherwise
    // its key would land in state that now belongs to another hosting run.
    if (state.authenticatedUserID != userID || !state.hasInstallationFor(installation->hostDeviceId)) co_return;
    state.lastPublishedHistoryKey = key;
    // With the hold lifted, a change of name can be posted at once; the key alone stops repeats of
    // the same record.
    state.nextHistoryRetryAt.reset();
}

void ControllerRecords::importLegacyHistoryIfNeeded(const std::string &userID,
                                                    const account::HostInstallation &installation) {
    auto &state = m_context.state;
    const auto key = importMarkerKey(userID, installation.hostDeviceId);
    if (!state.registeredPairCode) return;  // waits until the pair code is registered
    if (m_context.platform.defaults.boolean(key).value_or(false)) return;
    if (state.legacyHistoryTask) return;
    const auto now = m_context.platform.clock.monotonicTime();
    if (state.nextLegacyHistoryRetryAt && now < *state.nextLegacyHistoryRetryAt) return;
    // Set before the task starts, so an import that fails still uses up the hour: one begun at
    // 1000 s keeps the next from starting before 4600 s.
    state.nextLegacyHistoryRetryAt = now + kImportHold;

    state.legacyHistoryTask = async::TaskHandle::make(m_context.lifetime);
    const async::TaskHandle *self = state.legacyHistoryTask.get();
    // The values are captured by copy and passed on by value, so the task does not depend on the
    // caller's references. `self` serves only as an identity to compare.
    state.legacyHistoryTask->start([this, self, userID, installation, key](std::stop_token stop) {
        return legacyHistoryImportTask(std::move(stop), self, userID, installation, key);
    });
}

QCoro::Task<> ControllerRecords::legacyHistoryImportTask(std::stop_token stop, const async::TaskHandle *self,
                                                         std::string userID, account::HostInstallation installation,
                                                         QString markerKey) {
    const auto lifetime = m_context.lifetime;  // tells, after a wait, whether the model is still there
    std::optional<QString> failure;
    try {
        // References are enough here: the arguments live in this coroutine's frame, which stays in
        // place until the awaited call ends.
        co_await importPages(stop, userID, installation, markerKey);
    } catch (const async::Cancelled &) {
    } catch (const std::exception &e) {
        // An error that surfaces after a stop request counts as part of the cancellation and is
        // not logged.
        if (!stop.stop_requested()) failure = describeError(e);
    }
    // Once the lifetime has ended, `m_context` may be gone, so nothing below may run; the local
    // copy of the token makes this test possible without touching it.
    if (lifetime.stop_requested()) co_return;
    if (failure) qCCritical(log::hostInventory, "Could not import legacy controller history: %s", qUtf8Printable(*failure));
    // A start of hosting may have replaced this import with a newer one; that one keeps its field.
    auto &state = m_context.state;
    if (state.legacyHistoryTask.get() == self) state.legacyHistoryTask.reset();
}

QCoro::Task<> ControllerRecords::importPages(std::stop_token stop, const std::string &userID,
                                             const account::HostInstallation &installation,
                                             const QString &markerKey) {
    std::int64_t cursor = 0;
    // Holds every cursor asked for, so that a looping history ends. If page 0 leads to 40 and page
    // 40 leads back to 0, the set is {0, 40} and the import stops after two pages.
    std::set<std::int64_t> requested;
    for (;;) {
        throwIfStopped(stop);
        if (!stillFor(userID, installation)) co_return;
        requested.insert(cursor);
        // A new client for every page.
        const auto page = co_await m_context.localControlPlane().connectionHistory(stop, installation.hostDeviceId,
                                                                                  installation.credential, cursor);
        throwIfStopped(stop);
        if (!stillFor(userID, installation)) co_return;  // the page belongs to a run that ended
        // An empty page is not the end of the history: its upload is skipped, but its next cursor
        // is still followed.
        if (!page.sessions.empty()) {
            co_await m_context.accountInventory.importConnectionHistory(stop, installation.hostDeviceId,
                                                                        installation.credential, page.sessions, userID);
            throwIfStopped(stop);
        }
        if (!page.nextCursor) break;
        if (requested.contains(*page.nextCursor)) {
            // The history leads back to a page it gave already: what was uploaded stays, the
            // import counts as unfinished and is tried again after the hold.
            qCCritical(log::hostInventory, "Stopped the legacy controller history import at cursor %lld, which was read already",
                       static_cast<long long>(*page.nextCursor));
            co_return;
        }
        cursor = *page.nextCursor;
    }
    if (!stillFor(userID, installation)) co_return;
    // Reached only when a page without a next cursor ended the loop. Marking any earlier would
    // make a partial import look complete, and the remaining pages would not be fetched again.
    m_context.platform.defaults.setBoolean(markerKey, true);
    m_context.state.nextLegacyHistoryRetryAt.reset();
}

bool ControllerRecords::stillFor(const std::string &userID, const account::HostInstallation &installation) const {
    const auto &state = m_context.state;
    return state.authenticatedUserID == userID && state.hasInstallationFor(installation.hostDeviceId);
}

}  // namespace tolvan::host
