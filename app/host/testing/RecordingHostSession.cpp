#include "host/testing/RecordingHostSession.h"

#include "async/Wait.h"

namespace tolvan::host {

QCoro::Task<> RecordingHostSession::pollSessions(std::stop_token stop, PollRun) {
    m_record->calls.push_back("pollSessions");
    co_await async::Wait(stop);  // wakes only when stopped
}

protocol::RemoteDisplay RecordingHostSession::remoteDisplay(const capture::DisplayInfo &display) {
    return {display.id, display.name.toStdString(), display.width(), display.height(), display.scaleFactor,
            display.isMain};
}

void RecordingHostSession::startScreenReceiptWatchdog(const protocol::Uuid &) {
    m_record->calls.push_back("startScreenReceiptWatchdog");
}

HostTunnel::MessageHandler RecordingHostSession::directTunnelMessageHandler() {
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

void RecordingHostSession::refreshDesktopInventory(bool retryIfUnavailable) {
    m_record->calls.push_back(retryIfUnavailable ? "refreshDesktopInventory(retry)" : "refreshDesktopInventory(once)");
}

QCoro::Task<> RecordingHostSession::publishDisplayState(std::stop_token) {
    const auto record = m_record;
    record->calls.push_back("publishDisplayState");
    if (record->displayStateFailure) std::rethrow_exception(*record->displayStateFailure);
    co_return;
}

QCoro::Task<> RecordingHostSession::endActiveSession(std::stop_token, bool notifyController) {
    const auto record = m_record;
    record->calls.push_back(notifyController ? "endActiveSession(notify)" : "endActiveSession(quiet)");
    if (record->onEndActiveSession) record->onEndActiveSession(notifyController);
    co_return;
}

void RecordingHostSession::event(const std::shared_ptr<room::Room> &room, std::string what) {
    m_record->calls.push_back(std::move(what));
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
