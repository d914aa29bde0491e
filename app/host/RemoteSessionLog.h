#pragma once
#include "core/Uuid.h"

namespace tolvan::host {

// The local log of remote sessions (opened on its default file by the composition root). Main
// thread only.
class RemoteSessionLog {
public:
    virtual ~RemoteSessionLog() = default;
    // Closes the open entry of the session with its end time and saves the log at once. Never fails.
    virtual void endSession(const protocol::Uuid &sessionID) = 0;
};

}  // namespace tolvan::host
