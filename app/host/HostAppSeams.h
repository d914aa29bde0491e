#pragma once
#include "host/HostOperations.h"
#include "host/HostSession.h"
#include "host/HostingPipeline.h"

#include <functional>
#include <memory>

namespace tolvan::host {

class HostAppModel;

// The parts of the host runtime that HostAppModel makes through factories: the session handling
// and the start-up pipeline. The model calls each factory once while it is being made, the
// session first, after its state, platform and collaborators and before its own parts exist: a
// factory keeps the model reference (the session, only its host operations) for later use and calls nothing on it before the model's
// constructor has returned.
struct HostAppSeams {
    std::function<std::unique_ptr<HostSession>(HostOperations &)> session;
    std::function<std::unique_ptr<HostingPipeline>(HostAppModel &)> pipeline;
};

}  // namespace tolvan::host
