#pragma once
#include "workspace/Workspace.h"

namespace tolvan::workspace {

// Counts the overview requests and answers them with `available`.
class RecordingWorkspace final : public Workspace {
public:
    int overviews = 0;
    bool available = true;
    QCoro::Task<bool> showOverview(std::stop_token) override {
        ++overviews;
        co_return available;
    }
};

}  // namespace tolvan::workspace
