/*
 * Walks a picture one row of macroblocks at a time and scores each macroblock for rate control.
 * For each such row, addLumaRow() and addChromaRow() first gather the differences from the earlier
 * picture into one sum per column; a second pass over the columns then turns the sums into
 * results. The slower variation() runs only for macroblocks that differ, so a still screen costs
 * little more than the comparison. Nothing is kept between calls.
 */
#include "video/MacroblockActivity.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>

namespace tolvan::video {

namespace {

using Plane = I420Frame::Plane;

const std::uint8_t *row(const I420Frame &f, Plane plane, int y) {
    return f.data(plane) + static_cast<std::ptrdiff_t>(y) * f.stride(plane);
}

// The sum of |a - b| over `width` bytes: 16 at a time, the rest one by one.
std::uint32_t rowDifference(const std::uint8_t *a, const std::uint8_t *b, int width) {
    // In variation() a full macroblock passes widths 15 and 16: the first goes through the byte
    // loop alone, the second through a single SAD.
    __m128i sum = _mm_setzero_si128();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + x));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(va, vb));
    }
    auto total = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
    for (; x < width; ++x) total += static_cast<std::uint32_t>(std::abs(a[x] - b[x]));
    return total;
}

// Adds each 16 luma pixels' (or 8 chroma samples') absolute difference of a row to its
// macroblock's sum: the 16-byte SAD gives its two halves' sums apart, one per chroma macroblock.
void addLumaRow(const std::uint8_t *a, const std::uint8_t *b, int width, std::uint32_t *sums) {
    int x = 0, mx = 0;
    for (; x + 16 <= width; x += 16, ++mx) {
        const __m128i sad = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + x)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + x)));
        sums[mx] += static_cast<std::uint32_t>(_mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
    }
    // The rest of the row belongs to the partial last macroblock: at width 1910 the loop above
    // ends at 1904, and the last 6 pixels go to sums[119].
    for (; x < width; ++x) sums[x / 16] += static_cast<std::uint32_t>(std::abs(a[x] - b[x]));
}
void addChromaRow(const std::uint8_t *a, const std::uint8_t *b, int width, std::uint32_t *sums) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i sad = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + x)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + x)));
        // The low half holds the first 8 samples' sum: at x = 16 the two halves go to sums[2] and
        // sums[3].
        sums[x / 8] += static_cast<std::uint32_t>(_mm_cvtsi128_si32(sad));
        sums[x / 8 + 1] += static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
    }
    for (; x < width; ++x) sums[x / 8] += static_cast<std::uint32_t>(std::abs(a[x] - b[x]));
}

// The variation within macroblock (mx, my) of `picture`'s luma, its rows [top, bottom).
std::uint32_t variation(const I420Frame &picture, int left, int width, int top, int bottom) {
    std::uint32_t total = 0;
    // Starting at the second row keeps the row above inside the macroblock, so a neighbour's
    // content never counts. A full macroblock compares 8 pairs of rows.
    for (int y = top + 1; y < bottom; y += 2) {
        const std::uint8_t *here = row(picture, Plane::Y, y) + left;
        total += rowDifference(here + 1, here, width - 1) + rowDifference(here, here - picture.stride(Plane::Y), width);
    }
    // Doubled to stand for all the rows, since the caller weighs it against a difference summed
    // over every row.
    return 2 * total;
}

}  // namespace

void measureMacroblocks(const I420Frame &now, const I420Frame *before, std::vector<Macroblock> &macroblocks) {
    const int width = now.width(), height = now.height();
    // Rounded up so that partial macroblocks at the right and bottom edges count: 1910 x 1080
    // gives 120 columns and 68 rows.
    const int columns = (width + 15) / 16, rows = (height + 15) / 16;
    // Resets every entry, so a caller may pass the same vector again, and an unchanged macroblock
    // keeps zero variation and change.
    macroblocks.assign(static_cast<std::size_t>(columns) * rows, {});
    std::vector<std::uint32_t> luma(static_cast<std::size_t>(columns)), chroma(static_cast<std::size_t>(columns));
    for (int my = 0; my < rows; ++my) {
        const int top = my * 16, bottom = std::min(height, top + 16);
        std::fill(luma.begin(), luma.end(), 0);
        std::fill(chroma.begin(), chroma.end(), 0);
        if (before) {
            for (int y = top; y < bottom; ++y) addLumaRow(row(now, Plane::Y, y), row(*before, Plane::Y, y), width, luma.data());
            for (int cy = my * 8; cy < std::min(now.chromaHeight(), my * 8 + 8); ++cy) {
                // U and V share one sum, since it is only tested against zero.
                for (const Plane p : {Plane::U, Plane::V})
                    addChromaRow(row(now, p, cy), row(*before, p, cy), now.chromaWidth(), chroma.data());
            }
        }
        for (int mx = 0; mx < columns; ++mx) {
            Macroblock &m = macroblocks[static_cast<std::size_t>(my) * columns + mx];
            const std::uint32_t difference = luma[static_cast<std::size_t>(mx)];
            // Without an earlier picture the sums are zero too; testing `before` keeps a
            // keyframe's macroblocks from passing as unchanged.
            if (before && difference == 0 && chroma[static_cast<std::size_t>(mx)] == 0) {
                m.unchanged = true;
                continue;
            }
            const int left = mx * 16;
            const std::uint32_t within = variation(now, left, std::min(16, width - left), top, bottom);
            m.variation = static_cast<float>(within);
            // With a difference of 9000 and a variation of 1200, the change is 1200.
            m.change = static_cast<float>(before ? std::min(difference, within) : within);
        }
    }
}

}  // namespace tolvan::video
