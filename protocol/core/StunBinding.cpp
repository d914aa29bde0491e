#include "core/StunBinding.h"

namespace tolvan::protocol {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIPv4 = 0x01;
constexpr std::size_t kHeaderSize = 20;

void put16(std::string &out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string &out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// An IPv4 address attribute: type, length 8, a zero byte, the family, the port, the address.
void putAddress(std::string &out, std::uint16_t type, std::uint16_t port, std::uint32_t address) {
    put16(out, type);
    put16(out, 8);
    out.push_back('\0');
    out.push_back(static_cast<char>(kFamilyIPv4));
    put16(out, port);
    put32(out, address);
}

struct Reader {
    std::string_view bytes;
    std::uint8_t at(std::size_t i) const { return static_cast<std::uint8_t>(bytes[i]); }
    std::uint16_t u16(std::size_t i) const { return static_cast<std::uint16_t>((at(i) << 8) | at(i + 1)); }
    std::uint32_t u32(std::size_t i) const { return (std::uint32_t{u16(i)} << 16) | u16(i + 2); }
};

}  // namespace

std::string StunBinding::request(const TransactionId &id) {
    std::string out;
    put16(out, kBindingRequest);
    put16(out, 0);
    put32(out, kMagicCookie);
    for (const auto b : id) out.push_back(static_cast<char>(b));
    return out;
}

std::optional<std::string> StunBinding::answer(std::string_view request, Address source) {
    if (request.size() < kHeaderSize) return std::nullopt;
    const Reader in{request};
    // A length field that does not give the datagram's size past the header makes it no message.
    if (in.u16(0) != kBindingRequest || in.u16(2) != request.size() - kHeaderSize) return std::nullopt;
    std::string out;
    put16(out, kBindingSuccess);
    if (in.u32(4) != kMagicCookie) {
        // A classic request: its transaction id is all 16 bytes, and it knows MAPPED-ADDRESS only.
        put16(out, 12);
        out.append(request.substr(4, 16));
        putAddress(out, kMappedAddress, source.port, source.ipv4);
        return out;
    }
    put16(out, 24);  // two address attributes of 12 bytes
    put32(out, kMagicCookie);
    out.append(request.substr(8, 12));
    putAddress(out, kMappedAddress, source.port, source.ipv4);
    putAddress(out, kXorMappedAddress, static_cast<std::uint16_t>(source.port ^ (kMagicCookie >> 16)),
               source.ipv4 ^ kMagicCookie);
    return out;
}

std::optional<StunBinding::Address> StunBinding::mappedAddress(std::string_view response, const TransactionId &id) {
    if (response.size() < kHeaderSize) return std::nullopt;
    const Reader in{response};
    if (in.u16(0) != kBindingSuccess || in.u32(4) != kMagicCookie) return std::nullopt;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (in.at(8 + i) != id[i]) return std::nullopt;
    }
    const std::size_t end = kHeaderSize + in.u16(2);
    if (end > response.size()) return std::nullopt;
    // Of an attribute that comes more than once only the first counts, even when it holds no
    // IPv4 address.
    std::optional<Address> mapped, xorMapped;
    bool seenMapped = false, seenXorMapped = false;
    for (std::size_t at = kHeaderSize; at + 4 <= end;) {
        const std::uint16_t type = in.u16(at);
        const std::size_t length = in.u16(at + 2);
        const std::size_t value = at + 4;
        if (value + length > end) return std::nullopt;
        if (type == kMappedAddress || type == kXorMappedAddress) {
            const bool isXor = type == kXorMappedAddress;
            bool &seen = isXor ? seenXorMapped : seenMapped;
            if (!seen && length == 8 && in.at(value + 1) == kFamilyIPv4) {
                Address address{in.u32(value + 4), in.u16(value + 2)};
                if (isXor) {
                    address.ipv4 ^= kMagicCookie;
                    address.port = static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16));
                }
                (isXor ? xorMapped : mapped) = address;
            }
            seen = true;
        }
        at = value + ((length + 3) & ~std::size_t{3});  // attributes are padded to 4 bytes
    }
    return xorMapped ? xorMapped : mapped;
}

}  // namespace tolvan::protocol
