/*
 * Builds picture handles over memory that is either allocated here or kept alive by someone else.
 * In both cases m_storage carries the ownership and the planes are plain pointers into that
 * memory, so copying a handle copies no pixels. withTimestamp() and cropped() rely on this: they
 * copy the handle and change only its own fields.
 */
#include "video/I420Frame.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace tolvan::video {
namespace {

constexpr std::size_t kAlignment = 64;

// Rounds up to the next multiple of 64: 64 stays 64, while 100 becomes 128.
int alignedStride(int width) {
    return static_cast<int>((static_cast<std::size_t>(width) + kAlignment - 1) / kAlignment * kAlignment);
}

}  // namespace

I420Frame::I420Frame(int width, int height, std::int64_t timestampNs)
    : m_width(width), m_height(height), m_timestampNs(timestampNs) {
    if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension) {
        throw std::invalid_argument("an I420 picture needs a size of 1 to 16384 pixels each way");
    }
    // chromaWidth() reads m_width, so the size must be set first. A 101 x 51 picture has 51 x 26
    // chroma and strides of 128, 64 and 64, making 6528 + 2 * 1664 = 9856 bytes.
    m_strides = {alignedStride(width), alignedStride(chromaWidth()), alignedStride(chromaWidth())};
    const std::size_t ySize = static_cast<std::size_t>(m_strides[0]) * static_cast<std::size_t>(height);
    const std::size_t chromaSize = static_cast<std::size_t>(m_strides[1]) * static_cast<std::size_t>(chromaHeight());
    // Every plane size is a multiple of the alignment, as aligned_alloc requires of the total.
    auto *bytes = static_cast<std::uint8_t *>(std::aligned_alloc(kAlignment, ySize + 2 * chromaSize));
    if (!bytes) throw std::bad_alloc();
    // Memory from aligned_alloc must go back through free, not the default delete[].
    m_storage = std::shared_ptr<std::uint8_t[]>(bytes, [](std::uint8_t *p) { std::free(p); });
    m_planes = {bytes, bytes + ySize, bytes + ySize + chromaSize};
}

I420Frame I420Frame::wrapping(int width, int height, std::int64_t timestampNs, std::array<std::uint8_t *, 3> planes,
                              std::array<int, 3> strides, std::shared_ptr<const void> owner) {
    if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension) {
        throw std::invalid_argument("an I420 picture needs a size of 1 to 16384 pixels each way");
    }
    I420Frame frame;
    frame.m_width = width;
    frame.m_height = height;
    frame.m_timestampNs = timestampNs;
    frame.m_planes = planes;
    frame.m_strides = strides;
    // The storage handle shares the owner's count; it points at the first plane.
    frame.m_storage = std::shared_ptr<std::uint8_t[]>(std::move(owner), planes[0]);
    return frame;
}

I420Frame I420Frame::withTimestamp(std::int64_t timestampNs) const {
    I420Frame copy = *this;
    copy.m_timestampNs = timestampNs;
    return copy;
}

I420Frame I420Frame::cropped(int width, int height) const {
    if (width < 1 || height < 1) throw std::invalid_argument("a cropped I420 picture needs a size of 1 or more");
    I420Frame copy = *this;
    // Planes and strides stay, so rows are still found at their old spacing. Cropping 1920 x 1088
    // to 1920 x 1080 only lowers the height, and the chroma height follows from 544 to 540.
    copy.m_width = std::min(width, m_width);
    copy.m_height = std::min(height, m_height);
    return copy;
}

}  // namespace tolvan::video
