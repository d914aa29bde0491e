#pragma once
#include "viewer/ViewerInputSession.h"

namespace tolvan::controller {
class RemoteSessionModel;
}

namespace tolvan::viewer {

// The viewer's input over the application's controller session. The model's sends finish before
// they return, so every send here is done when it starts. `model` must outlive this.
class RemoteSessionInput final : public ViewerInputSession {
public:
    explicit RemoteSessionInput(controller::RemoteSessionModel &model) : m_model(model) {}

    std::optional<protocol::RemoteDisplay> activeDisplay() const override;
    QCoro::Task<> sendInput(protocol::RemoteInputEvent event) override;
    QCoro::Task<> sendClipboardCommand(protocol::RemoteClipboardCommand command, QString notice) override;
    QCoro::Task<> pasteLocalClipboard() override;

private:
    controller::RemoteSessionModel &m_model;
};

}  // namespace tolvan::viewer
