#pragma once
#include "capture/CaptureStream.h"
#include "capture/DisplayInfo.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace tolvan::capture {

// The displays of this computer's screen and their capture. Main thread only.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // The displays that can be captured now, in the order the screen lists them. A short
    // blocking query; throws ScreenCaptureError when the screen cannot be reached.
    virtual std::vector<DisplayInfo> displays() = 0;

    // Starts capturing the display with this id; yields once it runs. Throws ScreenCaptureError
    // (displayUnavailable for an unknown id) or Cancelled.
    virtual QCoro::Task<std::unique_ptr<CaptureStream>> start(std::uint32_t displayId, CaptureOptions options,
                                                              CaptureHandlers handlers, std::stop_token stop) = 0;
};

}  // namespace tolvan::capture
