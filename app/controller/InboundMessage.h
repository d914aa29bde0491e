#pragma once
#include "core/DisplayCatalog.h"
#include "core/MessageEnvelope.h"
#include "core/RemoteClipboardCommand.h"
#include "core/RemoteSystemAction.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <variant>

namespace tolvan::controller {

// A message from the host that the controller acts on, decoded: a clipboard result, the host's
// end of the session ("system.action" with endSession or hostSignedOut; the other actions are
// dropped here) or its display catalog. Decoding is a pure function, safe on any thread; the
// session's checks (version, session id, sender) come later, on the main thread.
struct InboundMessage {
    using Envelope = std::variant<protocol::MessageEnvelope<protocol::RemoteClipboardResult>,
                                  protocol::MessageEnvelope<protocol::RemoteSystemAction>,
                                  protocol::MessageEnvelope<protocol::DisplayCatalog>>;
    Envelope envelope;

    // Room data under `topic`; none for another topic or data that does not decode.
    static std::optional<InboundMessage> fromRoom(const std::string &topic, const QByteArray &data);
    // A tunnel message labelled `label`.
    static std::optional<InboundMessage> fromTunnel(const std::string &label, const QByteArray &data);

    std::uint16_t protocolVersion() const;
    protocol::Uuid sessionID() const;
};

}  // namespace tolvan::controller
