/*
 * Replaces the host's session handling with a call log and scripted answers, all held in one
 * shared record. Coroutines that use the record after a possible wait, and the handlers handed to
 * the tunnel, hold their own reference to it, so they can run after the fake is gone. Room events
 * all pass through one helper, which keeps the text and the room together.
 */
#include "host/testing/RecordingHostSession.h"

#include "async/Wait.h"
#include "core/JsonCodec.h"

namespace tolvan::host {

void RecordingHostSession::startPolling(PollRun) {
    // A second start while a loop is held does nothing and leaves no entry, so the number of
    // "pollSessions" entries is the number of loops begun.
    if (m_record->pollTask) return;
    m_record->calls.push_back("pollSessions");
    m_record->pollTask = async::TaskHandle::make();
    m_record->pollTask->start([](std::stop_token stop) -> QCoro::Task<> {
        co_await async::Wait(stop);  // wakes only when stopped
    });
}

std::shared_ptr<async::TaskHandle> RecordingHostSession::stopPolling() {
    // The slot is emptied at once, so isPolling() is false and a new loop may start even before
    // the old one has ended. The caller gets the handle to wait on, or null when nothing was
    // polling.
    const auto task = std::exchange(m_record->pollTask, nullptr);
    if (task) task->cancel();
    return task;
}

QCoro::Task<std::uint32_t> RecordingHostSession::refreshDisplayInventory(std::stop_token) {
    const auto record = m_record;
    record->calls.push_back("refreshDisplayInventory");
    // The call is logged first, so a scripted failure still leaves its entry.
    if (record->displayInventoryFailure) std::rethrow_exception(*record->displayInventoryFailure);
    co_return record->displayToShare;
}

QCoro::Task<> RecordingHostSession::refreshScreen(std::stop_token) {
    m_record->calls.push_back("refreshScreen");
    co_return;
}

void RecordingHostSession::notifyController(protocol::RemoteSystemAction action) {
    m_record->calls.push_back("notify " + std::string(protocol::rawValue(action)));
}

HostTunnel::MessageHandler RecordingHostSession::directTunnelMessageHandler() {
    // The handler captures the record and not the fake, since the tunnel may keep it longer than
    // the fake lives. The message's bytes are dropped; only the label is logged.
    return [record = m_record](const std::string &label, const QByteArray &) {
        record->calls.push_back("tunnel message " + label);
    };
}

HostTunnel::ConnectionPreparation RecordingHostSession::directPeerConnectionPreparation() {
    return [record = m_record](std::stop_token) -> QCoro::Task<> {
        record->calls.push_back("prepare tunnel connection");
        co_return;
    };
}

QCoro::Task<> RecordingHostSession::endActiveSession(std::stop_token, bool notifyController) {
    const auto record = m_record;
    record->calls.push_back(notifyController ? "endActiveSession(notify)" : "endActiveSession(quiet)");
    record->activeSessionId.reset();
    record->connectedDevices.clear();
    record->controllerReceivesScreen = false;
    // Runs after the session's fields are cleared, so the hook sees the ended state and anything
    // it sets in the record stays.
    if (record->onEndActiveSession) record->onEndActiveSession(notifyController);
    co_return;
}

void RecordingHostSession::event(const std::shared_ptr<room::Room> &room, std::string what) {
    m_record->calls.push_back(std::move(what));
    // Only room events add here, so this list has its own indexes: the first room belongs to the
    // first room event, not to the first entry in calls.
    m_record->eventRooms.push_back(room);
}

void RecordingHostSession::roomDataReceived(const std::shared_ptr<room::Room> &room,
                                            const room::RoomParticipant &sender, const QByteArray &,
                                            const std::string &topic) {
    event(room, "data " + topic + " from " + sender.identity);
}

void RecordingHostSession::roomParticipantConnected(const std::shared_ptr<room::Room> &room,
                                                    const room::RoomParticipant &participant) {
    event(room, "joined " + participant.identity);
}

void RecordingHostSession::roomParticipantDisconnected(const std::shared_ptr<room::Room> &room,
                                                       const room::RoomParticipant &participant) {
    event(room, "left " + participant.identity);
}

void RecordingHostSession::roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &) {
    event(room, "disconnected");
}

void RecordingHostSession::roomReconnecting(const std::shared_ptr<room::Room> &room) {
    event(room, "reconnecting");
}

}  // namespace tolvan::host
