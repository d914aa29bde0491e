#pragma once
#include "core/JsonCodec.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

namespace tolvan::protocol {

// The modifier keys held with a key or shortcut: bit flags over one 16-bit value. Every value is
// valid; the bits above capsLock have no name and are carried unchanged through every operation
// and through JSON, where a mask is its raw value as a bare number.
class ModifierMask {
public:
    constexpr ModifierMask() = default;
    explicit constexpr ModifierMask(std::uint16_t rawValue) : m_raw(rawValue) {}
    // The bitwise or of the members; an empty list gives the empty mask.
    constexpr ModifierMask(std::initializer_list<ModifierMask> members) {
        for (const ModifierMask m : members) m_raw |= m.m_raw;
    }

    static const ModifierMask command;
    static const ModifierMask option;
    static const ModifierMask control;
    static const ModifierMask shift;
    static const ModifierMask capsLock;

    constexpr std::uint16_t rawValue() const { return m_raw; }
    constexpr bool isEmpty() const { return m_raw == 0; }
    // True when every bit of `member` is set.
    constexpr bool contains(ModifierMask member) const { return (m_raw & member.m_raw) == member.m_raw; }
    constexpr bool isSubset(ModifierMask other) const { return (m_raw & ~other.m_raw) == 0; }
    constexpr bool isDisjoint(ModifierMask other) const { return (m_raw & other.m_raw) == 0; }

    constexpr ModifierMask unionWith(ModifierMask other) const { return ModifierMask(m_raw | other.m_raw); }
    constexpr ModifierMask intersection(ModifierMask other) const { return ModifierMask(m_raw & other.m_raw); }
    constexpr ModifierMask symmetricDifference(ModifierMask other) const { return ModifierMask(m_raw ^ other.m_raw); }
    constexpr ModifierMask subtracting(ModifierMask other) const { return ModifierMask(m_raw & ~other.m_raw); }

    constexpr void formUnion(ModifierMask other) { *this = unionWith(other); }
    constexpr void formIntersection(ModifierMask other) { *this = intersection(other); }
    constexpr void formSymmetricDifference(ModifierMask other) { *this = symmetricDifference(other); }
    constexpr void subtract(ModifierMask other) { *this = subtracting(other); }

    // Sets the bits of `member`. Returns whether it was new, and the member as now held (the
    // member itself when new, otherwise the bits it already shared with the mask).
    constexpr std::pair<bool, ModifierMask> insert(ModifierMask member) {
        if (contains(member)) return {false, intersection(member)};
        formUnion(member);
        return {true, member};
    }
    // Clears the bits of `member`; returns the bits that were set, or none when none was.
    constexpr std::optional<ModifierMask> remove(ModifierMask member) {
        const ModifierMask removed = intersection(member);
        subtract(member);
        if (removed.isEmpty()) return std::nullopt;
        return removed;
    }
    // Sets the bits of `member`; returns the bits that were already set, or none when none was.
    constexpr std::optional<ModifierMask> update(ModifierMask member) {
        const ModifierMask previous = intersection(member);
        formUnion(member);
        if (previous.isEmpty()) return std::nullopt;
        return previous;
    }

    static ModifierMask fromJson(const Json &value, const JsonPath &path) {
        return ModifierMask(decode<std::uint16_t>(value, path));
    }
    Json toJson() const { return Json(m_raw); }

    friend constexpr bool operator==(ModifierMask, ModifierMask) = default;

private:
    std::uint16_t m_raw = 0;
};

inline constexpr ModifierMask ModifierMask::command(std::uint16_t{1});
inline constexpr ModifierMask ModifierMask::option(std::uint16_t{2});
inline constexpr ModifierMask ModifierMask::control(std::uint16_t{4});
inline constexpr ModifierMask ModifierMask::shift(std::uint16_t{8});
inline constexpr ModifierMask ModifierMask::capsLock(std::uint16_t{16});

}  // namespace tolvan::protocol
