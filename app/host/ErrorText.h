#pragma once
#include "async/Cancelled.h"
#include "http/ErrorDescription.h"

namespace tolvan::host {

using async::throwIfStopped;
using http::describeError;
using http::failureText;

}  // namespace tolvan::host
