#include "HostServiceFailure.h"

namespace tolvan::agent {

HostServiceFailure HostServiceFailure::missing(const std::string &name) {
    return {Case::missing, "Host service configuration is missing: " + name + "."};
}

HostServiceFailure HostServiceFailure::unavailable(const std::string &name) {
    return {Case::unavailable, name + " could not start or another process owns its port."};
}

HostServiceFailure HostServiceFailure::invalidRoute() { return {Case::invalidRoute, "The Mac's public route is invalid."}; }

}  // namespace tolvan::agent
