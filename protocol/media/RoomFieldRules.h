#pragma once
#include "core/JsonCodec.h"

#include <string>
#include <string_view>

namespace tolvan::protocol::roomfields {

// The shapes of the room protocol's fields. Each `read...` takes a member through the reader and
// throws DecodingError(DataCorrupted) at its path when the value breaks the rule.

// Server-given ids and client-chosen ids: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool isId(std::string_view text);
std::string readId(const ObjectReader &r, std::string_view key);
// Identities: 1 to 256 bytes.
bool isIdentity(std::string_view text);
std::string readIdentity(const ObjectReader &r, std::string_view key);
// Free text of at most `maxBytes` (topics, track names).
std::string readText(const ObjectReader &r, std::string_view key, std::size_t maxBytes);
// A base64url payload of at most RoomLimits::maxDataBytes; yields the bytes.
std::string readPayload(const ObjectReader &r, std::string_view key);
// A picture dimension or frame rate: 0 to `max`.
int readBounded(const ObjectReader &r, std::string_view key, int max);

// A track's codec name, an id; absent or null means "vp8", the codec of the first version.
std::string readCodec(const ObjectReader &r, std::string_view key);

// The writer of a message object, begun with its "type".
ObjectWriter typed(std::string_view type);

}  // namespace tolvan::protocol::roomfields
