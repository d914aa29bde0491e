#pragma once
#include "video/I420Frame.h"

namespace tolvan::bench {

// A desktop with a window of text that scrolls three pixels every frame (`step`): dark
// glyph-sized marks on a light page, so that every frame changes a large area the way reading a
// document does. The window covers the same share of any screen size.
video::I420Frame desktopPicture(int step, int width = 1920, int height = 1080);

}  // namespace tolvan::bench
