#pragma once
#include "video/I420Frame.h"

namespace tolvan::mediaserver::testing {

// A desktop-like picture that changes with `step`: a gradient with a box that moves.
video::I420Frame testPicture(int width, int height, int step);

}  // namespace tolvan::mediaserver::testing
