#pragma once
#include "core/RemoteClipboardCommand.h"
#include "core/RemoteDisplay.h"
#include "core/RemoteInputEvent.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <variant>

namespace tolvan::viewer {

// The copy shortcut's request: the command for the host's clipboard and the notice shown meanwhile.
struct ClipboardRequest {
    protocol::RemoteClipboardCommand command;
    QString notice;
};
// The paste shortcut: the session reads the local clipboard and sends its text.
struct PasteRequest {};

// One thing the viewer hands to the session, in the order the user did it.
using ViewerCommand = std::variant<protocol::RemoteInputEvent, ClipboardRequest, PasteRequest>;

// What the viewer's input needs of the controller session: the display the picture shows, and
// the sends. Each send finishes when the session has sent (or dropped) what it was given; none
// throws. Main thread only.
class ViewerInputSession {
public:
    virtual ~ViewerInputSession() = default;

    virtual std::optional<protocol::RemoteDisplay> activeDisplay() const = 0;
    // On the reliable topic.
    virtual QCoro::Task<> sendInput(protocol::RemoteInputEvent event) = 0;
    virtual QCoro::Task<> sendClipboardCommand(protocol::RemoteClipboardCommand command, QString notice) = 0;
    virtual QCoro::Task<> pasteLocalClipboard() = 0;
};

}  // namespace tolvan::viewer
