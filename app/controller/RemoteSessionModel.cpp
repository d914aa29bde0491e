#include "controller/RemoteSessionModel.h"

#include "controller/ConnectedDuration.h"
#include "controller/HostSelection.h"

namespace tolvan::controller {

RemoteSessionModel::RemoteSessionModel(RemoteSessionPlatform platform, RemoteSessionSeams seams)
    : m_platform(std::move(platform)),
      m_credentialStore(m_platform.keychain, account::kCredentialService, account::kLegacyCredentialService),
      m_accountInventory(m_platform.http, m_platform.accountPlaces.accountServiceBaseURL, m_platform.user,
                         m_platform.clock),
      m_room(m_platform.makeRoom, *this),
      m_context{m_state, m_platform, m_room, m_lifetime, m_credentialStore, m_accountInventory},
      m_messenger(m_context),
      m_clipboard(m_context, m_messenger),
      m_inbound(m_context, m_clipboard),
      m_teardown(m_context),
      m_media(seams.media(m_context, m_messenger)),
      m_attempt(seams.attempt(m_context, m_messenger, *m_media, m_inbound)),
      m_loop(m_context, *m_attempt, *m_media, m_teardown),
      m_directory(seams.directory(m_context, m_loop)),
      m_availabilityLoop(m_context, *m_directory),
      m_lifecycle(m_context, m_messenger, m_teardown, m_loop, *m_directory) {}

RemoteSessionModel::~RemoteSessionModel() {
    for (const auto &task : {m_state.connectTask, m_state.attemptTask, m_state.connectionTimeoutTask}) {
        if (task) task->cancel();
    }
    m_directory->cancelDirectoryRetry();
    m_lifetime.end();
}

void RemoteSessionModel::setMacHostCredential(std::optional<std::string> credential) {
    m_state.macHostCredential = std::move(credential);
}

void RemoteSessionModel::setExcludedHostID(std::optional<protocol::Uuid> hostID) {
    m_state.excludedHostID = hostID;
    m_directory->removeExcludedHost();
}

void RemoteSessionModel::setSelectedHostID(std::optional<protocol::Uuid> hostID) {
    m_state.selectedHostID.set(hostID);
}

void RemoteSessionModel::selectHost(const protocol::Uuid &hostID) {
    controller::selectHost(m_state, hostID);
}

bool RemoteSessionModel::canConnect() const {
    return controller::canConnect(m_state);
}

QString RemoteSessionModel::hostStatusText(const protocol::Uuid &hostID) const {
    return controller::hostStatusText(m_state, hostID);
}

std::optional<protocol::RemoteDisplay> RemoteSessionModel::activeDisplay() const {
    const auto &active = m_state.activeDisplayID.value();
    if (!active) return std::nullopt;
    for (const auto &display : m_state.availableDisplays.value()) {
        if (display.displayID == *active) return display;
    }
    return std::nullopt;
}

QString RemoteSessionModel::connectedDurationText(std::chrono::system_clock::time_point at) const {
    return controller::connectedDurationText(m_state.connectedAt.value(), at);
}

void RemoteSessionModel::roomMessage(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                                     const InboundMessage &message) {
    m_inbound.handleRoomMessage(room, sender, message);
}

void RemoteSessionModel::trackSubscribed(const std::shared_ptr<room::Room> &room,
                                         const room::RoomParticipant &participant,
                                         const room::RemoteTrackPublication &publication) {
    m_media->trackSubscribed(room, participant, publication);
}

void RemoteSessionModel::participantConnected(const std::shared_ptr<room::Room> &room,
                                              const room::RoomParticipant &participant) {
    m_media->participantConnected(room, participant);
}

void RemoteSessionModel::participantDisconnected(const std::shared_ptr<room::Room> &room,
                                                 const room::RoomParticipant &participant) {
    m_media->participantDisconnected(room, participant);
}

void RemoteSessionModel::roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) {
    m_media->roomDisconnected(room, error);
}

void RemoteSessionModel::reconnectStarted(const std::shared_ptr<room::Room> &room) {
    m_media->reconnectStarted(room);
}

void RemoteSessionModel::reconnectCompleted(const std::shared_ptr<room::Room> &room) {
    m_media->reconnectCompleted(room);
}

}  // namespace tolvan::controller
