#pragma once
#include "core/RemoteClipboardCommand.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::hostsession {

// The host's clipboard, as a controller's clipboard commands use it. Main thread only.
class ClipboardCoordinator {
public:
    virtual ~ClipboardCoordinator() = default;
    // Copies from or pastes into the frontmost application and answers the command; a failure
    // is an answer with its message, not an exception. Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<protocol::RemoteClipboardResult> perform(std::stop_token stop,
                                                                 protocol::RemoteClipboardCommand command) = 0;
};

}  // namespace tolvan::hostsession
