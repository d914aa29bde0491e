#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::protocol {

// A 128-bit UUID. Text form: 36 characters, 8-4-4-4-12 hexadecimal digits; parsed in either
// case, written upper-case (toString) or lower-case where a peer wants that (toLowerString).
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil UUID
    explicit constexpr Uuid(const Bytes &bytes) : m_bytes(bytes) {}

    static std::optional<Uuid> parse(std::string_view text);
    // A random (version 4) UUID from the system's secure random source.
    static Uuid random();

    const Bytes &bytes() const { return m_bytes; }
    std::string toString() const;       // upper-case digits
    std::string toLowerString() const;  // lower-case digits

    friend bool operator==(const Uuid &, const Uuid &) = default;
    friend auto operator<=>(const Uuid &, const Uuid &) = default;

private:
    Bytes m_bytes{};
};

}  // namespace tolvan::protocol

template <>
struct std::hash<tolvan::protocol::Uuid> {
    std::size_t operator()(const tolvan::protocol::Uuid &u) const noexcept;
};
