#pragma once

namespace tolvan::power {

// Keeping the computer awake: one keep-awake process of this application, which holds the
// computer from idling and sleeping until the application ends, and the question whether another
// one runs. Main thread only.
class KeepAwake {
public:
    virtual ~KeepAwake() = default;

    // Starts this application's keep-awake process in place of none. Throws std::system_error
    // when it cannot be started, keeping what it held.
    virtual void start() = 0;
    // Whether the process that start() started still runs.
    virtual bool isRunning() = 0;
    // Ends that process and forgets it. Never fails.
    virtual void stop() = 0;
    // Whether a keep-awake process runs on the computer that is not this application's; false
    // when that cannot be found out. Blocks for a short process query.
    virtual bool isExternalRunning() = 0;
};

}  // namespace tolvan::power
