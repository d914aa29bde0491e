// Feeds arbitrary bytes to the reader of the realtime database's event stream, in pieces whose
// sizes the first byte chooses, and merges every put and patch into a tree. Nothing may throw
// or crash; the same bytes fed at once must give the same events; the tree never holds a null
// or an empty object below its root.
#include "core/EventStreamParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using tolvan::protocol::RealtimeValue;

bool isStored(const RealtimeValue &value, bool atRoot) {
    if (value.is_null()) return atRoot;
    if (!value.is_object()) return true;
    if (value.empty()) return false;
    for (const auto &[key, child] : value.items()) {
        if (!isStored(child, false)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tolvan::protocol;
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    EventStreamParser whole(4096);
    const auto expected = whole.feed(bytes);

    EventStreamParser pieces(4096);
    std::vector<EventStreamParser::Event> events;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        for (auto &e : pieces.feed(bytes.substr(at, piece))) events.push_back(std::move(e));
    }
    if (events != expected || pieces.failed() != whole.failed()) std::abort();

    RealtimeTree tree;
    for (const auto &raw : events) {
        if (const auto event = RealtimeStreamEvent::read(raw)) event->applyTo(tree);
    }
    if (!isStored(tree.root(), true)) std::abort();
    return 0;
}
