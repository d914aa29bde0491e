#include "hostsession/MessageDispatch.h"

#include "async/Cancelled.h"
#include "core/ControllerDeviceProfile.h"
#include "core/DisplaySelection.h"
#include "core/MessageEnvelope.h"
#include "core/MessageTopic.h"
#include "core/RemoteClipboardCommand.h"
#include "core/RemoteInputEvent.h"
#include "core/RemoteSystemAction.h"
#include "core/ScreenReceipt.h"
#include "host/ErrorText.h"
#include "hostservices/HostServiceControl.h"
#include "log/Log.h"

#include <QMetaObject>
#include <QPointer>

#include <optional>
#include <string_view>

namespace tolvan::hostsession {

using protocol::MessageEnvelope;

namespace {

template <class Payload>
std::optional<MessageEnvelope<Payload>> decodeEnvelope(const QByteArray &data) {
    try {
        return protocol::decode<MessageEnvelope<Payload>>(
            protocol::parseJson(std::string_view(data.constData(), static_cast<std::size_t>(data.size()))), {});
    } catch (const protocol::DecodingError &) {
        return std::nullopt;
    }
}

QCoro::Task<> applyDirectPeerRoute(hostservices::HostServiceControl &services, std::stop_token stop) {
    co_await services.applyDirectPeerRoute(std::move(stop));  // restarted or not: the route is in place
}

}  // namespace

MessageDispatch::MessageDispatch(SessionState &state, host::HostOperations &host, const SessionPlatform &platform,
                                 SessionDevices &sessionDevices, HostDevices &devices, ScreenReceipts &receipts,
                                 SessionEnd &end, ScreenPublication &screen, SessionTasks &tasks)
    : m_state(state),
      m_host(host),
      m_platform(platform),
      m_sessionDevices(sessionDevices),
      m_devices(devices),
      m_receipts(receipts),
      m_end(end),
      m_screen(screen),
      m_tasks(tasks) {}

// The session in progress was connected in `room`, which is still the session's room.
bool MessageDispatch::isRoomSession(const std::shared_ptr<room::Room> &room) const {
    return m_host.mediaRoom().isCurrent(room) && m_state.activeSessionId &&
           m_state.activeSessionRoute == SessionRoute::room;
}

template <class Payload>
bool MessageDispatch::admitted(const MessageSource &source, const MessageEnvelope<Payload> &envelope) const {
    const auto &state = m_state;
    if (envelope.protocolVersion != protocol::RemoteProtocolVersion::current) return false;
    if (envelope.sessionID != state.activeSessionId) return false;
    if (source.path == MessagePath::tunnel) return state.activeSessionRoute == SessionRoute::direct;
    return isRoomSession(*source.room) && state.controllerIdentity() == source.sender->identity;
}

// The topics and what each does; a topic that is not here, or not for the path it came on, is
// dropped.
const MessageDispatch::Route MessageDispatch::kRoutes[] = {
    {protocol::topic::screenReceived, true, true, &MessageDispatch::screenReceived},
    {protocol::topic::screenStillDisplayed, false, true, &MessageDispatch::screenStillDisplayed},
    {protocol::topic::systemAction, true, true, &MessageDispatch::systemAction},
    {protocol::topic::displaySelect, true, true, &MessageDispatch::displaySelection},
    {protocol::topic::controllerProfile, true, true, &MessageDispatch::controllerProfile},
    {protocol::topic::clipboardCommand, true, true, &MessageDispatch::clipboardCommand},
    {protocol::topic::inputLossy, true, true, &MessageDispatch::input},
    {protocol::topic::controlReliable, true, true, &MessageDispatch::input},
};

void MessageDispatch::dispatch(const MessageSource &source, const std::string &topic, const QByteArray &data) {
    for (const auto &route : kRoutes) {
        if (route.topic != topic) continue;
        if (source.path == MessagePath::room ? route.room : route.tunnel) (this->*route.handle)(source, data);
        return;
    }
}

void MessageDispatch::roomDataReceived(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                                       const QByteArray &data, const std::string &topic) {
    if (!m_host.mediaRoom().isCurrent(room)) return;
    dispatch({MessagePath::room, &room, &sender}, topic, data);
}

void MessageDispatch::handleDirectTunnelMessage(const std::string &label, const QByteArray &data) {
    dispatch({MessagePath::tunnel, nullptr, nullptr}, label, data);
}

void MessageDispatch::screenReceived(const MessageSource &source, const QByteArray &data) {
    const auto envelope = decodeEnvelope<protocol::ScreenReceipt>(data);
    if (!envelope) return;
    if (source.path == MessagePath::tunnel) {
        m_receipts.tunnelReceipt(*envelope);
    } else if (isRoomSession(*source.room)) {
        m_receipts.roomReceipt(*envelope, source.sender->identity);
    }
}

void MessageDispatch::screenStillDisplayed(const MessageSource &, const QByteArray &data) {
    if (const auto envelope = decodeEnvelope<protocol::ScreenReceipt>(data)) m_receipts.tunnelStillDisplayed(*envelope);
}

void MessageDispatch::systemAction(const MessageSource &source, const QByteArray &data) {
    const auto envelope = decodeEnvelope<protocol::RemoteSystemAction>(data);
    if (!envelope || !admitted(source, *envelope)) return;
    m_tasks.spawn([devices = &m_devices, action = envelope->payload, path = source.path](std::stop_token stop) {
        return devices->systemAction(std::move(stop), action, path);
    });
}

void MessageDispatch::displaySelection(const MessageSource &source, const QByteArray &data) {
    const auto envelope = decodeEnvelope<protocol::DisplaySelection>(data);
    if (!envelope || !admitted(source, *envelope)) return;
    m_tasks.spawn([devices = &m_devices, selection = envelope->payload, path = source.path](std::stop_token stop) {
        return devices->displaySelection(std::move(stop), selection, path);
    });
}

void MessageDispatch::controllerProfile(const MessageSource &source, const QByteArray &data) {
    const auto envelope = decodeEnvelope<protocol::ControllerDeviceProfile>(data);
    if (!envelope || !admitted(source, *envelope)) return;
    m_tasks.spawn(
        [devices = &m_devices, session = envelope->sessionID, profile = envelope->payload](std::stop_token stop) {
            return devices->controllerProfile(std::move(stop), session, profile);
        });
}

void MessageDispatch::clipboardCommand(const MessageSource &source, const QByteArray &data) {
    const auto envelope = decodeEnvelope<protocol::RemoteClipboardCommand>(data);
    if (!envelope || !admitted(source, *envelope)) return;
    m_tasks.spawn([devices = &m_devices, command = envelope->payload](std::stop_token stop) {
        return devices->clipboardCommand(std::move(stop), command);
    });
}

void MessageDispatch::input(const MessageSource &source, const QByteArray &data) {
    const auto envelope = decodeEnvelope<protocol::RemoteInputEvent>(data);
    if (!envelope || !admitted(source, *envelope)) return;
    inject(envelope->payload);
}

void MessageDispatch::inject(const protocol::RemoteInputEvent &event) {
    if (!m_receipts.admitsInput()) return;
    m_sessionDevices.inputInjector->inject(event, m_state.activeDisplayID.value());
}

void MessageDispatch::roomParticipantConnected(const std::shared_ptr<room::Room> &room,
                                               const room::RoomParticipant &) {
    if (!m_host.mediaRoom().isCurrent(room)) return;
    m_tasks.spawn([devices = &m_devices](std::stop_token stop) -> QCoro::Task<> {
        try {
            co_await devices->publishDisplayState(stop);
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &) {
            // The controller gets the next state it is sent.
        }
    });
}

void MessageDispatch::roomParticipantDisconnected(const std::shared_ptr<room::Room> &room,
                                                  const room::RoomParticipant &participant) {
    if (!isRoomSession(room) || m_state.controllerIdentity() != participant.identity) return;
    m_tasks.spawn([end = &m_end](std::stop_token stop) { return end->endActiveSession(std::move(stop), false); });
}

void MessageDispatch::roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &) {
    if (isRoomSession(room)) repair();
}

void MessageDispatch::roomReconnecting(const std::shared_ptr<room::Room> &room) {
    if (isRoomSession(room)) repair();
}

QCoro::Task<> MessageDispatch::shareDirectScreenAnew(std::stop_token stop) {
    try {
        co_await m_screen.refreshScreen(stop);
        co_return;
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &e) {
        qCInfo(log::hostConnection, "Could not share the screen anew (%s); repairing the session", e.what());
    }
    co_await m_receipts.repairMediaRoute(stop);
}

void MessageDispatch::repair() {
    m_tasks.spawn([receipts = &m_receipts](std::stop_token stop) { return receipts->repairMediaRoute(std::move(stop)); });
}

host::HostTunnel::ScreenStopHandler MessageDispatch::directScreenStopHandler() {
    return [guard = QPointer<QObject>(&m_mainThread), dispatch = this] {
        if (!guard) return;
        QMetaObject::invokeMethod(
            guard.data(),
            [dispatch] {
                qCInfo(log::hostConnection, "Direct screen capture stopped; sharing the screen anew");
                dispatch->m_tasks.spawn(
                    [dispatch](std::stop_token stop) { return dispatch->shareDirectScreenAnew(std::move(stop)); });
            },
            Qt::QueuedConnection);
    };
}

host::HostTunnel::MessageHandler MessageDispatch::directTunnelMessageHandler() {
    return [guard = QPointer<QObject>(&m_mainThread), dispatch = this](const std::string &label,
                                                                      const QByteArray &data) {
        if (!guard) return;
        QMetaObject::invokeMethod(
            guard.data(), [dispatch, label, data] { dispatch->handleDirectTunnelMessage(label, data); },
            Qt::QueuedConnection);
    };
}

host::HostTunnel::ConnectionPreparation MessageDispatch::directPeerConnectionPreparation() {
    return [services = &m_platform.hostServices](std::stop_token stop) {
        return applyDirectPeerRoute(*services, std::move(stop));
    };
}

}  // namespace tolvan::hostsession
