// Feeds arbitrary bytes to every reader of the wire vocabulary. A reader either yields a whole
// value or throws DecodingError; anything else (a crash, another exception, a sanitizer report)
// is a finding. Whatever reads must also write and read back.
#include "core/HostConnectionState.h"
#include "core/JsonCodec.h"
#include "core/RemoteInputEvent.h"
#include "core/ScreenReceipt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tolvan::protocol;

template <class T>
void readOne(const Json &value) {
    try {
        const T decoded = decode<T>(value, {});
        if constexpr (WritableRecord<T>) {
            (void)decode<T>(parseJson(dumpJson(encode(decoded))), {});
        }
    } catch (const DecodingError &) {
    }
}

template <class... T>
void readAll(const Json &value) {
    (readOne<T>(value), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Json value;
    try {
        value = parseJson(std::string_view(reinterpret_cast<const char *>(data), size));
    } catch (const DecodingError &) {
        return 0;
    }
    readAll<std::int64_t, std::uint64_t, std::uint16_t, float, Uuid, ServiceDate, Url, std::vector<Uuid>>(value);
    readAll<RemoteInputEvent, PointerTarget, ModifierMask, ScrollPhase, ScreenReceipt, HostConnectionState, SessionError>(value);
    return 0;
}
