#pragma once
#include "workspace/Workspace.h"

namespace tolvan::workspace {

// Counts the overview requests and answers them, and whether one is offered, with `available`.
class RecordingWorkspace final : public Workspace {
public:
    int overviews = 0;
    bool available = true;
    QCoro::Task<bool> offersOverview(std::stop_token) override { co_return available; }
    QCoro::Task<bool> showOverview(std::stop_token) override {
        ++overviews;
        co_return available;
    }
};

}  // namespace tolvan::workspace
