// Base64url as JSON web tokens and the room protocol's payloads use it: one text form per byte
// string, so that a changed character always changes the bytes.
#include "core/Base64Url.h"

#include <gtest/gtest.h>

namespace tolvan::protocol {
namespace {

TEST(Base64Url, HasOneTextFormPerByteString) {
    for (const std::string bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
    }
    EXPECT_EQ(base64UrlDecode("Zm8"), "fo");
    EXPECT_FALSE(base64UrlDecode("Zm9"));   // unused bits set
    EXPECT_FALSE(base64UrlDecode("Zm9v="));  // padding
    EXPECT_FALSE(base64UrlDecode("Z"));      // impossible length
    EXPECT_FALSE(base64UrlDecode("Zm+v"));   // the other alphabet
}

}  // namespace
}  // namespace tolvan::protocol
