#pragma once
#include "core/JsonCodec.h"
#include "core/RemoteProtocolVersion.h"

#include <cstdint>
#include <utility>

namespace tolvan::protocol {

// Types that decode<T> / encode can carry as a payload: records and raw-string enumerations.
template <class T>
concept JsonReadable = ReadableRecord<T> || RawStringEnum<T>;
template <class T>
concept JsonWritable = WritableRecord<T> || RawStringEnum<T>;

// One data-channel message: a payload with the sender's protocol version, the session it belongs
// to, the sender's running number and its monotonic clock in nanoseconds. Reading checks none of
// these against anything; receivers compare version and session themselves.
template <class Payload>
struct MessageEnvelope {
    std::uint16_t protocolVersion = 0;  // senders put RemoteProtocolVersion::current
    Uuid sessionID;
    std::uint64_t sequence = 0;
    std::uint64_t sentAtNanoseconds = 0;  // uptime clock of the sender, not wall-clock time
    Payload payload;

    static MessageEnvelope fromJson(const Json &value, const JsonPath &path) requires JsonReadable<Payload> {
        const ObjectReader r(value, path);
        return {r.required<std::uint16_t>("protocolVersion"), r.required<Uuid>("sessionID"),
                r.required<std::uint64_t>("sequence"), r.required<std::uint64_t>("sentAtNanoseconds"),
                r.required<Payload>("payload")};
    }

    Json toJson() const requires JsonWritable<Payload> {
        return ObjectWriter()
            .add("protocolVersion", protocolVersion)
            .add("sessionID", sessionID)
            .add("sequence", sequence)
            .add("sentAtNanoseconds", sentAtNanoseconds)
            .add("payload", payload)
            .take();
    }
};

}  // namespace tolvan::protocol
