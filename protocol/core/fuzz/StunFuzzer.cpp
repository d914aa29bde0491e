// Feeds arbitrary bytes to the STUN Binding reader, as the answer to a request of the first 12
// bytes' transaction, and to the answerer, as a request. Neither may throw or crash; an address
// read back from an answer made to any request is the address it was made for.
#include "core/StunBinding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using tolvan::protocol::StunBinding;
    StunBinding::TransactionId id{};
    for (std::size_t i = 0; i < id.size() && i < size; ++i) id[i] = data[i];
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    (void)StunBinding::mappedAddress(bytes, id);

    const StunBinding::Address seen{0xC6336402, 40123};
    const auto answer = StunBinding::answer(bytes, seen);
    if (!answer || size < 20 || bytes.substr(4, 4) != "\x21\x12\xA4\x42") return 0;
    StunBinding::TransactionId asked{};
    for (std::size_t i = 0; i < asked.size(); ++i) asked[i] = data[8 + i];
    if (StunBinding::mappedAddress(*answer, asked) != seen) std::abort();
    return 0;
}
