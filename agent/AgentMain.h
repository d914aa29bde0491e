#pragma once
#include <string>
#include <vector>

namespace tolvan::agent {

// The agent's entry: "--watchdog" keeps the installed application running, "--relaunch <pid>
// <bundle>" reopens it once the given process has exited, and anything else runs service mode
// on the standard streams. `installedBundle` is the one application bundle the first two modes
// ever open. Returns the exit status.
int agentMain(const std::vector<std::string> &arguments, const std::string &installedBundle);

int runWatchdog(const std::string &installedBundle);
int runRelaunch(const std::vector<std::string> &arguments, const std::string &installedBundle);
int runService();

}  // namespace tolvan::agent
