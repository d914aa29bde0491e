// Feeds arbitrary bytes to the readers of the room protocol: the media server's reader of
// participants' messages (JSON and binary video frames) and the client's reader of the server's.
// A reader either yields a whole message or throws DecodingError; anything else (a crash, another
// exception, a sanitizer report) is a finding. Whatever reads must also write and read back equal.
#include "media/RoomClientMessage.h"
#include "media/RoomServerMessage.h"
#include "media/RoomVideoFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tolvan::protocol;

template <class Message>
void readBack(std::string_view text) {
    try {
        const Message message = Message::read(text);
        if (!(Message::read(message.write()) == message)) std::abort();
    } catch (const DecodingError &) {
    }
}

void readFrame(std::string_view bytes) {
    try {
        const RoomVideoFrame frame = RoomVideoFrame::read(bytes);
        const std::string again = frame.writeHeader() + std::string(bytes.substr(frame.payloadOffset));
        const RoomVideoFrame reread = RoomVideoFrame::read(again);
        if (reread.sid != frame.sid || reread.keyframe != frame.keyframe || reread.width != frame.width ||
            reread.height != frame.height || reread.timestampNs != frame.timestampNs ||
            again.substr(reread.payloadOffset) != bytes.substr(frame.payloadOffset)) {
            std::abort();
        }
    } catch (const DecodingError &) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    readBack<RoomClientMessage>(bytes);
    readBack<RoomServerMessage>(bytes);
    readFrame(bytes);
    return 0;
}
