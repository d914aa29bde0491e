#pragma once
#include <cstddef>

namespace tolvan::httpd::testing {

// Raises this process's descriptor limit to at least `count` where the hard limit (or, as root,
// the system) allows; false when it cannot.
bool raiseDescriptorLimit(std::size_t count);

}  // namespace tolvan::httpd::testing
