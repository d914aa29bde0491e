#pragma once
#include <QString>

#include <exception>
#include <string>

namespace tolvan::controller {

// What the connection loop makes of the error a connection attempt ended with.
struct AttemptFailure {
    enum class Kind {
        busyHost,      // the session request found the host busy with another device: stop, mark it busy
        finalRefusal,  // the control plane refused for good (401, 403, 409): stop with its reason
        retry,         // anything else: try again after the back-off
    };
    Kind kind = Kind::retry;
    QString description;  // what the user is shown

    // `stage` is the attempt's connectionStage when it failed; `timedOut` says that the loop's
    // time limit cancelled the attempt. An attempt that ended with async::Cancelled otherwise
    // was stopped by someone else while the connection is still wanted.
    static AttemptFailure classify(const std::exception_ptr &error, const std::string &stage, bool timedOut);
};

}  // namespace tolvan::controller
