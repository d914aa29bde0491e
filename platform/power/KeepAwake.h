#pragma once
#include <optional>
#include <string>

namespace tolvan::power {

// Another keep-awake process on the computer.
struct ExternalKeepAwake {
    std::string who;  // the name it holds the computer awake for; empty when that is not known
    friend bool operator==(const ExternalKeepAwake &, const ExternalKeepAwake &) = default;
};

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
    // A keep-awake process on the computer that is not this application's; none when none runs
    // or that cannot be found out. Blocks for a short process query.
    virtual std::optional<ExternalKeepAwake> findExternal() = 0;
};

}  // namespace tolvan::power
