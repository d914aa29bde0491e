#pragma once

namespace tolvan::host {

// Who keeps this computer awake.
enum class KeepAwakeStatus {
    disabled,
    tolvanRemote,  // the application's own keep-awake process
    external,      // another keep-awake process runs
};

}  // namespace tolvan::host
