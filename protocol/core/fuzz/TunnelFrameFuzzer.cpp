// Feeds arbitrary bytes to the direct tunnel's frame reader as one data-channel message, and as a
// run of them (each after a 2-byte big-endian length) to the assembler of message parts. The
// reader must never throw or crash; a frame it reads must encode back to the same bytes, and a
// message frame's label must be valid UTF-8 within the payload; the assembler holds at most a
// message's bound and gives only message frames of the parts' stream.
#include "core/DirectTunnelFrame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tolvan::protocol;

void checkFrame(std::string_view bytes, const DirectTunnelFrame &frame) {
    if (DirectTunnelFrame::encode(frame.kind, frame.streamID, frame.value, frame.payload) != bytes) std::abort();
    if (const auto message = frame.message()) {
        if (message->label.size() != frame.value || !isValidUtf8(message->label)) std::abort();
        if (message->label.size() + message->data.size() != frame.payload.size()) std::abort();
        const auto again = DirectTunnelFrame::encodeMessage(frame.streamID, message->label, message->data);
        if (!again || *again != bytes) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (const auto frame = DirectTunnelFrame::read(bytes)) checkFrame(bytes, *frame);

    DirectTunnelMessageParts parts;
    for (std::string_view rest = bytes; rest.size() >= 2;) {
        const std::size_t length = (static_cast<std::uint8_t>(rest[0]) << 8) | static_cast<std::uint8_t>(rest[1]);
        const std::string_view message = rest.substr(2, length);
        rest.remove_prefix(std::min(rest.size(), 2 + length));
        const auto frame = DirectTunnelFrame::read(message);
        if (!frame || frame->kind != DirectTunnelFrameKind::messagePart) continue;
        if (parts.add(*frame) != DirectTunnelMessageParts::Outcome::whole) continue;
        const auto &whole = parts.whole();
        if (whole.kind != DirectTunnelFrameKind::message || whole.streamID != frame->streamID) std::abort();
        if (DirectTunnelFrame::kHeaderBytes + whole.payload.size() > DirectTunnelFrame::kMaxMessageBytes) std::abort();
    }
    return 0;
}
