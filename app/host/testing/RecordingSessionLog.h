#pragma once
#include "host/RemoteSessionLog.h"

#include <vector>

namespace tolvan::host {

// Records the sessions whose entries were closed.
class RecordingSessionLog final : public RemoteSessionLog {
public:
    std::vector<protocol::Uuid> ended;
    void endSession(const protocol::Uuid &sessionID) override { ended.push_back(sessionID); }
};

}  // namespace tolvan::host
