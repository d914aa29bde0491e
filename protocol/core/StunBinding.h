#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::protocol {

// The STUN Binding exchange (RFC 5389) as far as a client asks which IPv4 address and port a
// server sees it at, and a server answers that: no attributes besides the mapped address, no
// authentication, no fingerprint.
struct StunBinding {
    using TransactionId = std::array<std::uint8_t, 12>;
    // An IPv4 address and port, in host order.
    struct Address {
        std::uint32_t ipv4 = 0;
        std::uint16_t port = 0;
        friend bool operator==(const Address &, const Address &) = default;
    };

    // A Binding Request with the magic cookie and `id`.
    static std::string request(const TransactionId &id);
    // The Binding Success Response to `request` from `source`: XOR-MAPPED-ADDRESS and
    // MAPPED-ADDRESS, or MAPPED-ADDRESS alone for a classic request without the magic cookie (as
    // ICE agents send for discovery). None when `request` is no Binding Request, also when its
    // length field does not give the size of what follows its header. Never throws.
    static std::optional<std::string> answer(std::string_view request, Address source);
    // The address a Binding Success Response to the request `id` names: its first
    // XOR-MAPPED-ADDRESS, else its first MAPPED-ADDRESS. None for any other message, another
    // transaction, an attribute that runs past the message, or no IPv4 address. Never throws.
    static std::optional<Address> mappedAddress(std::string_view response, const TransactionId &id);
};

}  // namespace tolvan::protocol
