#include "WindowStampReader.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tolvan::bench {

using namespace std::chrono_literals;

namespace {

// A block drawn smaller than this many of the window's pixels keeps no clean inside to read.
constexpr double kLeastBlockPixels = 3.0;
// How far from the place it was told the reader looks for the stamp: window pixels either way,
// and the scale in steps of a quarter percent either way.
constexpr int kSearchPixels = 12;
constexpr int kSearchScaleSteps = 8;
constexpr double kScaleStep = 0.0025;
// Distinct pictures of the stamp that one placement must read before it is taken.
constexpr int kPicturesToFind = 3;

// A window the reader asks about may be gone or unmapped for a moment: that read is skipped.
int ignoreXError(Display *, XErrorEvent *) {
    return 0;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The luma of a grabbed area of the window, its top-left at (left, top) of the window.
struct Area {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint8_t> luma;

    // 0 dark, 1 light, -1 neither or outside.
    int level(double x, double y) const {
        const int px = static_cast<int>(std::floor(x)) - left, py = static_cast<int>(std::floor(y)) - top;
        if (px < 0 || py < 0 || px >= width || py >= height) return -1;
        const std::uint8_t v = luma[static_cast<std::size_t>(py) * width + px];
        return v < 80 ? 0 : v > 176 ? 1 : -1;
    }
};

std::optional<Area> grab(Display *display, unsigned long window, int left, int top, int width, int height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    XImage *image = XGetImage(display, window, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Area area{left, top, width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            area.luma[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
        }
    }
    XDestroyImage(image);
    return area;
}

}  // namespace

WindowStampReader::WindowStampReader(const QString &display, unsigned long window, QRectF picture, int remoteWidth,
                                     StampRecorder &recorder)
    : m_window(window), m_guess{picture.x(), picture.y(), picture.width() / remoteWidth}, m_recorder(recorder) {
    if (kStampBlock * m_guess.scale < kLeastBlockPixels) {
        char why[160];
        std::snprintf(why, sizeof why, "the stamp's blocks would be %.1f pixels in the window, too small to read",
                      kStampBlock * m_guess.scale);
        throw std::runtime_error(why);
    }
    m_display = XOpenDisplay(display.toUtf8().constData());
    if (!m_display) throw std::runtime_error("the stamp reader's display connection did not open");
    XSetErrorHandler(ignoreXError);
    m_thread = std::thread([this] { run(); });
}

WindowStampReader::~WindowStampReader() {
    m_stop = true;
    m_thread.join();
    XCloseDisplay(m_display);
}

std::string WindowStampReader::placement() const {
    if (!m_found) return "not found";
    char text[96];
    std::snprintf(text, sizeof text, "at %.1f,%.1f, scale %.4f", m_placement.left, m_placement.top,
                  m_placement.scale);
    return text;
}

namespace {

// The stamp read with its top-left at (left, top) and `scale` window pixels per remote pixel:
// each block from its centre and four points a fifth of a block from it, all of one level.
template <class Place>
std::optional<std::int64_t> readAt(const Area &area, const Place &p) {
    const double block = kStampBlock * p.scale, d = 0.2 * block;
    const double cy = p.top + block / 2;
    std::uint64_t bits = 0;
    for (int i = 0; i < kStampBits; ++i) {
        const double cx = p.left + (i + 0.5) * block;
        const int level = area.level(cx, cy);
        if (level < 0 || area.level(cx - d, cy) != level || area.level(cx + d, cy) != level ||
            area.level(cx, cy - d) != level || area.level(cx, cy + d) != level)
            return std::nullopt;
        if (level) bits |= std::uint64_t{1} << i;
    }
    return stampValue(bits);
}

}  // namespace

void WindowStampReader::run() {
    const double cpu0 = threadCpuSeconds();
    // The placements tried while the stamp is looked for, and how many distinct pictures each read.
    std::vector<Placement> candidates;
    for (int k = -kSearchScaleSteps; k <= kSearchScaleSteps; ++k) {
        for (int dy = -kSearchPixels; dy <= kSearchPixels; ++dy) {
            for (int dx = -kSearchPixels; dx <= kSearchPixels; ++dx) {
                candidates.push_back({m_guess.left + dx, m_guess.top + dy, m_guess.scale * (1 + k * kScaleStep)});
            }
        }
    }
    std::vector<int> reads(candidates.size(), 0);
    std::vector<std::int64_t> lastRead(candidates.size(), -1);
    int picturesSearched = 0;
    std::int64_t lastSearched = -1;
    std::optional<Area> last;
    while (!m_stop) {
        std::this_thread::sleep_for(250us);
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, m_window, &attributes)) continue;
        const bool found = m_found.load();
        const Placement &p = found ? m_placement : m_guess;
        const double scale = found ? p.scale : p.scale * (1 + kSearchScaleSteps * kScaleStep);
        const int margin = found ? 1 : kSearchPixels + 1;
        const int left = std::max(0, static_cast<int>(std::floor(p.left)) - margin);
        const int top = std::max(0, static_cast<int>(std::floor(p.top)) - margin);
        const int right = std::min(attributes.width, static_cast<int>(std::ceil(p.left + kStampWidth * scale)) + margin);
        const int bottom =
            std::min(attributes.height, static_cast<int>(std::ceil(p.top + kStampHeight * scale)) + margin);
        auto area = grab(m_display, m_window, left, top, right - left, bottom - top);
        if (!area) continue;
        if (last && last->left == area->left && last->top == area->top && last->width == area->width &&
            last->height == area->height && last->luma == area->luma)
            continue;  // the same picture again
        last = std::move(area);
        if (found) {
            m_recorder.shown(readAt(*last, m_placement));
            continue;
        }
        // Looking for it: the time that most placements read off this picture is its stamp, and
        // each placement that read it gets a vote; once a few distinct pictures were read, the
        // middle of the placements that read all of them is taken.
        std::vector<std::int64_t> values(candidates.size(), -1);
        std::map<std::int64_t, int> votes;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (const auto v = readAt(*last, candidates[i])) ++votes[values[i] = *v];
        }
        if (votes.empty()) continue;
        const std::int64_t value =
            std::max_element(votes.begin(), votes.end(), [](auto &a, auto &b) { return a.second < b.second; })->first;
        if (value == lastSearched) continue;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (values[i] == value && value != lastRead[i]) ++reads[i];
            if (values[i] == value) lastRead[i] = value;
        }
        lastSearched = value;
        if (++picturesSearched < kPicturesToFind) continue;
        Placement sum{0, 0, 0};
        int all = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (reads[i] < picturesSearched) continue;
            sum.left += candidates[i].left, sum.top += candidates[i].top, sum.scale += candidates[i].scale;
            ++all;
        }
        if (all == 0) {  // no placement read them all: look afresh
            std::fill(reads.begin(), reads.end(), 0);
            std::fill(lastRead.begin(), lastRead.end(), -1);
            picturesSearched = 0;
            continue;
        }
        m_placement = {sum.left / all, sum.top / all, sum.scale / all};
        m_found = true;
    }
    m_cpuSeconds = threadCpuSeconds() - cpu0;
}

}  // namespace tolvan::bench
