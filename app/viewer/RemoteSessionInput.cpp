/*
 * Forwards each input request of the viewer to the session model as a plain call, wrapped in a
 * coroutine to fit the ViewerInputSession interface.
 */
#include "viewer/RemoteSessionInput.h"

#include "controller/RemoteSessionModel.h"

namespace tolvan::viewer {

std::optional<protocol::RemoteDisplay> RemoteSessionInput::activeDisplay() const {
    return m_model.activeDisplay();
}

QCoro::Task<> RemoteSessionInput::sendInput(protocol::RemoteInputEvent event) {
    m_model.sendInput(event, true);
    // Makes this function a coroutine, so no Task has to be built by hand.
    co_return;
}

QCoro::Task<> RemoteSessionInput::sendClipboardCommand(protocol::RemoteClipboardCommand command, QString notice) {
    m_model.sendClipboardCommand(command, notice);
    co_return;
}

QCoro::Task<> RemoteSessionInput::pasteLocalClipboard() {
    m_model.pasteLocalClipboard();
    co_return;
}

}  // namespace tolvan::viewer
