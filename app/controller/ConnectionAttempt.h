#pragma once
#include "core/OnlineHost.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <stop_token>

namespace tolvan::room {
class Room;
}

namespace tolvan::controller {

// One connection attempt: from a chosen host to a decoded picture of its screen (route choice,
// registration, the session request, the room or the direct tunnel, the first decoded frame).
// The connection loop runs each attempt in a task of its own and bounds it in time. Main thread.
class ConnectionAttempt {
public:
    virtual ~ConnectionAttempt() = default;

    // Returns once a decoded frame of `host`'s screen has been seen (the model's
    // lastDecodedFrameAt is set); on the way it records the granted session in the model
    // (RemoteSessionState::recordGrantedSession) and keeps connectionStage current. `room` is
    // the fresh room the loop made for this attempt. Throws on any failure; async::Cancelled
    // when `stop` stops.
    virtual QCoro::Task<> perform(std::stop_token stop, protocol::OnlineHost host,
                                  std::shared_ptr<room::Room> room) = 0;
};

}  // namespace tolvan::controller
