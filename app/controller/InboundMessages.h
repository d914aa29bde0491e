#pragma once
#include "controller/ClipboardExchange.h"
#include "controller/ControllerTunnel.h"
#include "controller/InboundMessage.h"
#include "controller/SessionContext.h"

#include <QObject>

#include <memory>
#include <string>

namespace tolvan::controller {

// The host's messages to the controller, over the room and over the direct tunnel: clipboard
// results (room only), the host's end of the session and its display catalog. A message counts
// only with protocol version 1 and the active session's id, and in the room only from the
// current room and the session's host. Main thread only.
class InboundMessages {
public:
    InboundMessages(SessionContext &context, ClipboardExchange &clipboard) : m_context(context), m_clipboard(clipboard) {}

    void handleRoomMessage(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                           const InboundMessage &message);
    void handleDirectTunnelMessage(const std::string &label, const QByteArray &data);
    // The message handler of a controller tunnel: hands each message to
    // handleDirectTunnelMessage on a later turn of the main loop, while the model exists.
    ControllerTunnel::MessageHandler directTunnelMessageHandler();

private:
    bool belongsToSession(const InboundMessage &message) const;
    void apply(const InboundMessage &message);

    SessionContext &m_context;
    ClipboardExchange &m_clipboard;
    QObject m_mainThread;  // the context of the tunnel messages handed to the main thread
};

}  // namespace tolvan::controller
