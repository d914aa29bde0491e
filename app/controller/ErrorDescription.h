#pragma once
#include <QString>

#include <exception>

namespace tolvan::controller {

// The text a user is shown for a failure: a transport failure in the words of its class, any
// other error in its own words (each of ours carries its user-facing text).
QString describeError(const std::exception &failure);

}  // namespace tolvan::controller
