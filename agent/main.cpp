#include "AgentMain.h"

#include <string>
#include <vector>

#ifndef TOLVAN_INSTALLED_BUNDLE
#error "TOLVAN_INSTALLED_BUNDLE must name the installed application bundle"
#endif

int main(int argc, char **argv) {
    return tolvan::agent::agentMain(std::vector<std::string>(argv, argv + argc), TOLVAN_INSTALLED_BUNDLE);
}
