#pragma once
#include "http/ErrorDescription.h"

namespace tolvan::controller {

using http::describeError;

}  // namespace tolvan::controller
