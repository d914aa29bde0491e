#pragma once
#include "async/OneShot.h"
#include "hostsession/ClipboardCoordinator.h"

#include <vector>

namespace tolvan::hostsession {

// A clipboard that records the commands and answers each as done, a copy with `copiedText`;
// while `hold` is set, only once it completes.
class RecordingClipboardCoordinator final : public ClipboardCoordinator {
public:
    std::vector<protocol::RemoteClipboardCommand> commands;
    std::string copiedText;
    std::optional<async::OneShot<bool>> hold;

    QCoro::Task<protocol::RemoteClipboardResult> perform(std::stop_token stop,
                                                         protocol::RemoteClipboardCommand command) override {
        commands.push_back(command);
        if (hold) co_await hold->wait(stop);
        protocol::RemoteClipboardResult result{command.requestID, command.operation, true, std::nullopt, std::nullopt};
        if (command.operation == protocol::RemoteClipboardOperation::copy) result.text = copiedText;
        co_return result;
    }
};

}  // namespace tolvan::hostsession
