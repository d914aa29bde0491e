#pragma once
#include "process/ProcessLauncher.h"

namespace tolvan::process {

// posix_spawn(3) with pipes made close-on-exec, so that no other child inherits them.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    SpawnedProcess spawn(const SpawnRequest &request) override;
};

}  // namespace tolvan::process
