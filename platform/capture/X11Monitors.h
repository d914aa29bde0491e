#pragma once
#include "capture/DisplayInfo.h"

#include <vector>

typedef struct _XDisplay Display;

namespace tolvan::capture {

// The active XRandR monitors of the connection's default screen, as capturable displays.
// Empty when the server has no RandR 1.5.
std::vector<DisplayInfo> listX11Monitors(Display *display);

}  // namespace tolvan::capture
