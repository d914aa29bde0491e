#pragma once
#include <array>
#include <cstdint>
#include <memory>

namespace tolvan::video {

// One picture in I420: planar 4:2:0 in BT.601 video range, the layout libyuv converts to and
// libvpx encodes and decodes. The Y plane has the picture's size; U and V have half its width and
// half its height, rounded up. Each plane's rows start at `stride(plane)` bytes from each other.
//
// A frame is a handle: copies share the pixels and are cheap to pass between threads. The producer
// writes the planes through mutableData() before it hands the frame on; from then on every holder
// only reads them, from any thread.
class I420Frame {
public:
    enum class Plane { Y = 0, U = 1, V = 2 };
    static constexpr int kMaxDimension = 16384;

    // The null frame: no picture.
    I420Frame() = default;
    // A new picture of `width` x `height` pixels, its contents undefined. Rows are 64-byte
    // aligned. Throws std::invalid_argument unless both sizes are in 1..kMaxDimension.
    I420Frame(int width, int height, std::int64_t timestampNs = 0);
    // A picture whose planes lie in memory that `owner` keeps (a decoder's own picture buffer),
    // without a copy: the planes stay valid while any copy of the frame lives. Throws
    // std::invalid_argument for an impossible size.
    static I420Frame wrapping(int width, int height, std::int64_t timestampNs, std::array<std::uint8_t *, 3> planes,
                              std::array<int, 3> strides, std::shared_ptr<const void> owner);

    bool isNull() const { return !m_storage; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int chromaWidth() const { return (m_width + 1) / 2; }
    int chromaHeight() const { return (m_height + 1) / 2; }
    int planeWidth(Plane plane) const { return plane == Plane::Y ? m_width : chromaWidth(); }
    int planeHeight(Plane plane) const { return plane == Plane::Y ? m_height : chromaHeight(); }
    int stride(Plane plane) const { return m_strides[index(plane)]; }
    const std::uint8_t *data(Plane plane) const { return m_planes[index(plane)]; }
    // For the producer, before the frame is handed on.
    std::uint8_t *mutableData(Plane plane) const { return m_planes[index(plane)]; }

    // When the picture was taken: nanoseconds of the producer's monotonic clock (system uptime).
    std::int64_t timestampNs() const { return m_timestampNs; }
    // Whether another copy of the frame still holds its pixels. A producer that finds its own
    // copy the only one may write the pixels again (after an acquire fence: the last holder's
    // reads happen before).
    bool isShared() const { return m_storage.use_count() > 1; }
    // The same pixels with another time stamp.
    I420Frame withTimestamp(std::int64_t timestampNs) const;
    // The top-left `width` x `height` of the picture, sharing its pixels; the picture itself when
    // that is not smaller. Throws std::invalid_argument for a size below 1.
    I420Frame cropped(int width, int height) const;

private:
    static constexpr std::size_t index(Plane plane) { return static_cast<std::size_t>(plane); }

    std::shared_ptr<std::uint8_t[]> m_storage;
    std::array<std::uint8_t *, 3> m_planes{};
    std::array<int, 3> m_strides{};
    int m_width = 0;
    int m_height = 0;
    std::int64_t m_timestampNs = 0;
};

}  // namespace tolvan::video
