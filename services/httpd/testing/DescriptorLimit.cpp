#include "httpd/testing/DescriptorLimit.h"

#include <sys/resource.h>

namespace tolvan::httpd::testing {

bool raiseDescriptorLimit(std::size_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= count) return true;
    limit.rlim_cur = count;
    if (limit.rlim_max < count) limit.rlim_max = count;  // only root may raise the hard limit
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace tolvan::httpd::testing
