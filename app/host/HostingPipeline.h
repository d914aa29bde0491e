#pragma once
#include <QCoro/QCoroTask>

#include <stop_token>
#include <string>

namespace tolvan::host {

// The host's start-up pipeline, which the service task runs for one signed-in user. The
// composition root makes it through HostAppSeams. Main thread only.
class HostingPipeline {
public:
    virtual ~HostingPipeline() = default;
    // Brings the host up in stages and keeps it up; returns when `stop` stops, when the signed-in
    // user is no longer `userID`, or when it cannot go on. Never fails.
    virtual QCoro::Task<> runHostingPipeline(std::stop_token stop, std::string userID) = 0;
};

}  // namespace tolvan::host
