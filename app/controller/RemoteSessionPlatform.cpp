#include "controller/RemoteSessionPlatform.h"

#include <cstdio>

namespace tolvan::controller {

void writeStandardOutputLine(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace tolvan::controller
