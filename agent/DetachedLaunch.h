#pragma once
#include <string>

namespace tolvan::agent {

// Starts `executable` on its own, as a desktop launcher would: in a new session, with standard
// streams on /dev/null and the agent's environment, not as the agent's child. Returns once it is
// under way; false when the start failed.
bool launchDetached(const std::string &executable);

}  // namespace tolvan::agent
