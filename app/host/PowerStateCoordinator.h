#pragma once
#include <QString>

#include <optional>

namespace tolvan::host {

// Keep-awake of the application shell, as the host runtime uses it. Main thread only.
class PowerStateCoordinator {
public:
    virtual ~PowerStateCoordinator() = default;

    // The user-defaults key of the Keep Mac Awake preference.
    virtual QString preferenceKey() const = 0;
    // On: starts the keep-awake process unless it runs; off: ends it. Then stores the preference.
    // Throws the launch error (storing nothing) when the process cannot be started.
    virtual void setEnabled(bool enabled) = 0;
    // Starts the application's own keep-awake process; throws the launch error (and keeps what it
    // held) when it cannot.
    virtual void startCaffeinate() = 0;
    // Whether the application's own keep-awake process exists and runs.
    virtual bool isKeepAwakeRunning() = 0;
    // Whether another keep-awake process runs on the computer (none when that cannot be found
    // out), with the name it holds the computer awake for ("" when not known). Blocks for a short
    // process query.
    virtual std::optional<QString> externalKeepAwake() = 0;
};

}  // namespace tolvan::host
