#pragma once
// The time stamp that the desktop content program burns into the top-left corner of the screen
// and that every receiver of the screen benchmark reads back from the pictures it gets: 40 bits
// of CLOCK_MONOTONIC in microseconds and an 8-bit CRC, one bit per 16 x 16 block (white = 1),
// aligned to the codecs' macroblocks so that lossy coding keeps every block clearly black or white.
#include <cstdint>
#include <ctime>
#include <optional>

namespace tolvan::bench {

inline constexpr int kStampBlock = 16;
inline constexpr int kStampBits = 48;
inline constexpr int kStampWidth = kStampBlock * kStampBits;
inline constexpr int kStampHeight = kStampBlock;

inline std::int64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

inline std::uint8_t stampCrc(std::uint64_t value) {
    std::uint8_t crc = 0;
    for (int byte = 0; byte < 5; ++byte) {
        crc ^= static_cast<std::uint8_t>(value >> (8 * byte));
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The 48 bits to draw for a time, lowest bit leftmost.
inline std::uint64_t stampBits(std::int64_t micros) {
    const std::uint64_t value = static_cast<std::uint64_t>(micros) & ((std::uint64_t{1} << 40) - 1);
    return value | (std::uint64_t{stampCrc(value)} << 40);
}

// The time in 48 bits as read, lowest bit first; none when the CRC does not hold (a picture torn
// across two frames, say) or every bit is dark (a black picture, whose CRC holds).
inline std::optional<std::int64_t> stampValue(std::uint64_t bits) {
    const std::uint64_t value = bits & ((std::uint64_t{1} << 40) - 1);
    if (bits == 0 || stampCrc(value) != static_cast<std::uint8_t>(bits >> 40)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// Reads the stamp through `bright(x, y)`, which tells whether the pixel at the centre of a block
// is light.
template <class Bright>
std::optional<std::int64_t> readStamp(Bright bright) {
    std::uint64_t bits = 0;
    for (int i = 0; i < kStampBits; ++i) {
        if (bright(i * kStampBlock + kStampBlock / 2, kStampBlock / 2)) bits |= std::uint64_t{1} << i;
    }
    return stampValue(bits);
}

// Microseconds from the stamped time to now, across the 40-bit wrap.
inline std::int64_t stampAge(std::int64_t stamped, std::int64_t now) {
    const std::int64_t mask = (std::int64_t{1} << 40) - 1;
    return ((now & mask) - stamped) & mask;
}

}  // namespace tolvan::bench
