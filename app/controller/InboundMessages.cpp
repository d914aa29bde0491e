#include "controller/InboundMessages.h"

#include "core/RemoteProtocolVersion.h"

#include <QMetaObject>
#include <QPointer>

#include <type_traits>

namespace tolvan::controller {

using protocol::DisplayCatalog;
using protocol::MessageEnvelope;
using protocol::RemoteClipboardResult;
using protocol::RemoteSystemAction;

void InboundMessages::handleRoomMessage(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                                        const InboundMessage &message) {
    if (!m_context.room.isCurrent(room)) return;
    // Only the session's host speaks for the session: another participant of the room could
    // otherwise end it, change its displays or write this computer's clipboard.
    if (!m_context.state.activeSessionHostIdentity || sender.identity != *m_context.state.activeSessionHostIdentity) {
        return;
    }
    if (!belongsToSession(message)) return;
    apply(message);
}

void InboundMessages::handleDirectTunnelMessage(const std::string &label, const QByteArray &data) {
    const auto message = InboundMessage::fromTunnel(label, data);
    if (!message || !belongsToSession(*message)) return;
    apply(*message);
}

ControllerTunnel::MessageHandler InboundMessages::directTunnelMessageHandler() {
    return [context = QPointer<QObject>(&m_mainThread), self = this](const std::string &label, const QByteArray &data) {
        if (!context) return;
        QMetaObject::invokeMethod(
            context.data(), [self, label, data] { self->handleDirectTunnelMessage(label, data); }, Qt::QueuedConnection);
    };
}

bool InboundMessages::belongsToSession(const InboundMessage &message) const {
    const auto &session = m_context.state.activeSessionId;
    return session && message.protocolVersion() == protocol::RemoteProtocolVersion::current &&
           message.sessionID() == *session;
}

void InboundMessages::apply(const InboundMessage &message) {
    auto &state = m_context.state;
    std::visit(
        [&](const auto &envelope) {
            using Payload = std::remove_cvref_t<decltype(envelope.payload)>;
            if constexpr (std::is_same_v<Payload, RemoteClipboardResult>) {
                m_clipboard.handleResult(envelope.payload);
            } else if constexpr (std::is_same_v<Payload, RemoteSystemAction>) {
                // The host ended the session; the connection loop ends it here too.
                state.desiredHost.reset();
                state.mediaFailed = true;
                state.connectionError.set(QStringLiteral("The Mac ended the session. Tap Connect to start again."));
            } else {
                static_assert(std::is_same_v<Payload, DisplayCatalog>);
                state.availableDisplays.set(envelope.payload.displays);
                state.availableDesktops.set(envelope.payload.desktops);
                state.activeDisplayID.set(envelope.payload.activeDisplayID);
            }
        },
        message.envelope);
}

}  // namespace tolvan::controller
