#pragma once
#include "host/HostingPipeline.h"

#include <memory>
#include <string>
#include <vector>

namespace tolvan::host {

// A start-up pipeline that runs until it is stopped, recording each run: its user and whether it
// has ended. Runs that outlive the fake do no harm.
class RecordingPipeline final : public HostingPipeline {
public:
    struct Run {
        std::string userID;
        bool ended = false;
    };

    const std::vector<Run> &runs() const { return *m_runs; }
    // The runs that have not ended.
    int running() const;

    QCoro::Task<> runHostingPipeline(std::stop_token stop, std::string userID) override;

private:
    std::shared_ptr<std::vector<Run>> m_runs = std::make_shared<std::vector<Run>>();
};

}  // namespace tolvan::host
