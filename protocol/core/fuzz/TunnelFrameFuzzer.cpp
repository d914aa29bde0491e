// Feeds arbitrary bytes to the direct tunnel's frame reader as one data-channel message. The
// reader must never throw or crash; a frame it reads must encode back to the same bytes, and a
// message frame's label must be valid UTF-8 within the payload.
#include "core/DirectTunnelFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tolvan::protocol;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const auto frame = DirectTunnelFrame::read(bytes);
    if (!frame) return 0;
    if (DirectTunnelFrame::encode(frame->kind, frame->streamID, frame->value, frame->payload) != bytes) std::abort();
    if (const auto message = frame->message()) {
        if (message->label.size() != frame->value || !isValidUtf8(message->label)) std::abort();
        if (message->label.size() + message->data.size() != frame->payload.size()) std::abort();
        const auto again = DirectTunnelFrame::encodeMessage(frame->streamID, message->label, message->data);
        if (!again || *again != bytes) std::abort();
    }
    return 0;
}
