#pragma once
#include "core/JsonCodec.h"
#include "core/MessageEnvelope.h"
#include "core/RemoteProtocolVersion.h"
#include "core/RemoteSystemAction.h"
#include "host/HostOperations.h"
#include "hostsession/SessionState.h"
#include "room/DataReliability.h"

#include <QByteArray>

#include <string>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostsession {

// The host's messages to the controller of the session in progress: each a MessageEnvelope of
// the session with the next number of the host's one counter (shared by every topic and
// session, first 1, never reset) and the uptime in nanoseconds. A session connected over the
// direct tunnel is sent to over the tunnel; any other as room data addressed to its controller's
// identity alone, never to the room at large. Main thread only.
class HostMessenger {
public:
    // Where a message goes: by the route of the session, or as room data whatever the route.
    enum class Via { sessionRoute, room };

    // Every reference must outlive this.
    HostMessenger(SessionState &state, host::HostOperations &host, async::Clock &clock)
        : m_state(state), m_host(host), m_clock(clock) {}

    // Sends `payload` under `topic`; nothing without a session in progress, over a closed tunnel
    // or one without a multiplexer, or in the room without a known controller identity. Throws
    // the room's RoomError when publishing fails.
    template <class Payload>
    void send(const std::string &topic, const Payload &payload, Via via = Via::sessionRoute) {
        if (!m_state.activeSessionId) return;
        protocol::MessageEnvelope<Payload> envelope{protocol::RemoteProtocolVersion::current, *m_state.activeSessionId,
                                                    ++m_state.hostSequence, uptimeNanoseconds(), payload};
        deliver(topic, QByteArray::fromStdString(protocol::dumpJson(envelope.toJson())), via);
    }

    // The system-action notice of the session in progress; a failure to send it is ignored.
    void notifyController(protocol::RemoteSystemAction action);

private:
    std::uint64_t uptimeNanoseconds() const;
    void deliver(const std::string &topic, const QByteArray &data, Via via);

    SessionState &m_state;
    host::HostOperations &m_host;
    async::Clock &m_clock;
};

}  // namespace tolvan::hostsession
