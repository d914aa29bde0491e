#pragma once
#include <stdexcept>
#include <string>

namespace tolvan::webrtc {

// A failure of the WebRTC implementation, with its own reason.
class WebRtcError : public std::runtime_error {
public:
    explicit WebRtcError(const std::string &reason) : std::runtime_error(reason) {}
};

}  // namespace tolvan::webrtc
