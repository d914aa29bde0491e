#pragma once
#include "host/ClipboardCoordinator.h"

#include <vector>

namespace tolvan::host {

// A clipboard that records the commands and answers each as done, a copy with `copiedText`.
class RecordingClipboardCoordinator final : public ClipboardCoordinator {
public:
    std::vector<protocol::RemoteClipboardCommand> commands;
    std::string copiedText;

    QCoro::Task<protocol::RemoteClipboardResult> perform(std::stop_token,
                                                         protocol::RemoteClipboardCommand command) override {
        commands.push_back(command);
        protocol::RemoteClipboardResult result{command.requestID, command.operation, true, std::nullopt, std::nullopt};
        if (command.operation == protocol::RemoteClipboardOperation::copy) result.text = copiedText;
        co_return result;
    }
};

}  // namespace tolvan::host
