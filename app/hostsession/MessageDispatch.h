#pragma once
#include "host/HostOperations.h"
#include "host/HostRoomEvents.h"
#include "host/HostTunnel.h"
#include "hostsession/HostDevices.h"
#include "hostsession/ScreenPublication.h"
#include "hostsession/ScreenReceipts.h"
#include "hostsession/SessionDevices.h"
#include "hostsession/SessionEnd.h"
#include "hostsession/SessionPlatform.h"
#include "hostsession/SessionState.h"
#include "hostsession/SessionTasks.h"

#include <QByteArray>
#include <QObject>

#include <memory>
#include <string>
#include <string_view>

namespace tolvan::hostsession {

// The controller's messages, from the session's media room and from the direct tunnel, and the
// room's other events. A message is one MessageEnvelope in JSON under a topic (a label over the
// tunnel); it counts only with protocol version 1, for the session in progress, and from that
// session's controller: in the room its identity, "client-" and its device id (the server stamps
// a sender's identity), over the tunnel the tunnel's peer of a session connected on the tunnel.
// Anything else, and an undecodable or unknown message, is dropped without a trace. Each
// accepted request runs in a task of its own; input is injected at once. Main thread only.
class MessageDispatch : public host::HostRoomEvents {
public:
    // Every reference must outlive this; `tasks` is only used after construction.
    MessageDispatch(SessionState &state, host::HostOperations &host, const SessionPlatform &platform,
                    SessionDevices &sessionDevices, HostDevices &devices, ScreenReceipts &receipts, SessionEnd &end,
                    ScreenPublication &screen, SessionTasks &tasks);

    void roomDataReceived(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                          const QByteArray &data, const std::string &topic) override;
    // The display state for the newcomer; a failure is ignored.
    void roomParticipantConnected(const std::shared_ptr<room::Room> &room,
                                  const room::RoomParticipant &participant) override;
    // The session ends (the controller is not told) when its controller leaves.
    void roomParticipantDisconnected(const std::shared_ptr<room::Room> &room,
                                     const room::RoomParticipant &participant) override;
    // The room was lost or is resuming: the session's route is repaired.
    void roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) override;
    void roomReconnecting(const std::shared_ptr<room::Room> &room) override;

    // One message of the direct tunnel.
    void handleDirectTunnelMessage(const std::string &label, const QByteArray &data);
    // The tunnel's message hook: hands each message to handleDirectTunnelMessage() on a later
    // turn of the main loop; messages that arrive after this object went are dropped.
    host::HostTunnel::MessageHandler directTunnelMessageHandler();
    // The tunnel's preparation before it answers an offer: the agent moves the media server to
    // its loopback route. Its failure refuses the offer.
    host::HostTunnel::ConnectionPreparation directPeerConnectionPreparation();
    // When the tunnel's screen capture stopped on its own (its monitor went, say), the displays
    // are listed and the display to share is shared anew over the tunnel; when that fails, the
    // session is repaired at once, as a stop of the controller's receipts would after 12 s.
    host::HostTunnel::ScreenStopHandler directScreenStopHandler();

private:
    // Where a message came from; `room` and `sender` only for the room's data.
    struct MessageSource {
        MessagePath path;
        const std::shared_ptr<room::Room> *room;
        const room::RoomParticipant *sender;
    };
    struct Route {
        std::string_view topic;
        bool room;    // taken from the room
        bool tunnel;  // taken from the tunnel
        void (MessageDispatch::*handle)(const MessageSource &source, const QByteArray &data);
    };
    static const Route kRoutes[];

    void dispatch(const MessageSource &source, const std::string &topic, const QByteArray &data);
    void screenReceived(const MessageSource &source, const QByteArray &data);
    void screenStillDisplayed(const MessageSource &source, const QByteArray &data);
    void systemAction(const MessageSource &source, const QByteArray &data);
    void displaySelection(const MessageSource &source, const QByteArray &data);
    void controllerProfile(const MessageSource &source, const QByteArray &data);
    void clipboardCommand(const MessageSource &source, const QByteArray &data);
    void input(const MessageSource &source, const QByteArray &data);
    // The message counts: protocol version 1, for the session in progress, from its controller
    // on the session's route.
    template <class Payload>
    bool admitted(const MessageSource &source, const protocol::MessageEnvelope<Payload> &envelope) const;
    bool isRoomSession(const std::shared_ptr<room::Room> &room) const;
    void inject(const protocol::RemoteInputEvent &event);
    void repair();
    QCoro::Task<> shareDirectScreenAnew(std::stop_token stop);

    const SessionState &m_state;
    host::HostOperations &m_host;
    const SessionPlatform &m_platform;
    SessionDevices &m_sessionDevices;
    HostDevices &m_devices;
    ScreenReceipts &m_receipts;
    SessionEnd &m_end;
    ScreenPublication &m_screen;
    SessionTasks &m_tasks;
    QObject m_mainThread;  // the context of the tunnel's queued messages; its end drops those not yet run
};

}  // namespace tolvan::hostsession
