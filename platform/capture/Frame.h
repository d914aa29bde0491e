#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvan::capture {

// One captured picture in I420 (planar 4:2:0, BT.601 video range): a Y plane of width x height
// bytes, then U and V planes of ceil(width/2) x ceil(height/2), each packed without row padding.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> data;

    Frame() = default;
    Frame(int w, int h) : width(w), height(h), data(bufferSize(w, h)) {}

    static std::size_t bufferSize(int w, int h) {
        const auto cw = static_cast<std::size_t>((w + 1) / 2), ch = static_cast<std::size_t>((h + 1) / 2);
        return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) + 2 * cw * ch;
    }
    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
    std::uint8_t *y() { return data.data(); }
    std::uint8_t *u() { return y() + static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
    std::uint8_t *v() { return u() + static_cast<std::size_t>(chromaWidth()) * static_cast<std::size_t>(chromaHeight()); }
    const std::uint8_t *y() const { return data.data(); }
    const std::uint8_t *u() const { return y() + static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
    const std::uint8_t *v() const {
        return u() + static_cast<std::size_t>(chromaWidth()) * static_cast<std::size_t>(chromaHeight());
    }
};

// Frames are shared read-only between the capture thread, the keep-alive and the encoder.
using FramePtr = std::shared_ptr<const Frame>;

}  // namespace tolvan::capture
