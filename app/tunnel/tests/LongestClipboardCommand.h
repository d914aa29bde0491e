#pragma once
#include "core/MessageEnvelope.h"
#include "core/RemoteClipboardCommand.h"

#include <QByteArray>

#include <string>

namespace tolvan::tunnel {

// The largest message a session sends: a paste of 16,384 bytes of control characters, six
// bytes each once escaped as JSON.
inline QByteArray longestClipboardCommand() {
    protocol::MessageEnvelope<protocol::RemoteClipboardCommand> command;
    command.protocolVersion = protocol::RemoteProtocolVersion::current;
    command.sessionID = protocol::Uuid::random();
    command.payload = {protocol::Uuid::random(), protocol::RemoteClipboardOperation::paste,
                       std::string(16'384, '\x01')};  // "\u0001" in JSON
    const auto json = protocol::dumpJson(command.toJson());
    return QByteArray(json.data(), static_cast<qsizetype>(json.size()));
}

}  // namespace tolvan::tunnel
