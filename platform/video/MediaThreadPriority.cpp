#include "video/MediaThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace tolvan::video {

bool raiseMediaThreadPriority() {
    // On Linux the nice value is each thread's own: PRIO_PROCESS with a thread id sets one thread.
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0 && current <= kMediaThreadNice) return true;
    return ::setpriority(PRIO_PROCESS, self, kMediaThreadNice) == 0;
}

}  // namespace tolvan::video
