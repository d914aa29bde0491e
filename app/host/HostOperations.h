#pragma once
#include "core/HostStatusResponse.h"
#include "core/Uuid.h"
#include "host/HostAppContext.h"
#include "host/HostMessenger.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <stop_token>

namespace tolvan::host {

// What the session handling uses of the host runtime: the model's state and collaborators, and
// the host's own operations that a session sets off. HostAppModel is the only implementation and
// hands it to the session parts it makes; nothing else reaches it. Main thread only.
class HostOperations {
public:
    // The state and collaborators that the session parts share with the host's parts.
    virtual HostAppContext &context() = 0;
    // The messages to the controller of the session in progress.
    virtual HostMessenger &messenger() = 0;
    virtual QCoro::Task<> refreshLocalState(std::stop_token stop) = 0;
    virtual QCoro::Task<bool> applyHeartbeat(std::stop_token stop, protocol::HostStatusResponse status,
                                             std::optional<protocol::Uuid> sessionAtRequest) = 0;
    virtual QCoro::Task<> recordVerifiedControllerSession(std::stop_token stop) = 0;
    virtual QCoro::Task<std::uint32_t> refreshDisplayInventory(std::stop_token stop) = 0;
    virtual QCoro::Task<> publishScreen(std::stop_token stop, std::uint32_t displayID) = 0;
    virtual QCoro::Task<> endActiveSession(std::stop_token stop, bool notifyController) = 0;

protected:
    ~HostOperations() = default;
};

}  // namespace tolvan::host
