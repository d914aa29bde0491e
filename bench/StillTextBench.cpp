// still_text_bench [--moving-seconds N] [--crops FILE.png]
//
// How sharp still text is, and what a still screen costs, beside the references in one run on
// the same content: desktop_content's 1920 x 1080 desktop moves its text window for N seconds
// (4 by default) and then stands still. Per system it prints the luma PSNR and SSIM of the text
// area of the receiver's picture against the captured source, 0.25 s and 1 s after the last change and
// once settled (4 s), and the bits per second on the wire and the sending side's cores over 3 s
// of the settled screen. Ours also shows its picture as the motion left it (the first decoded
// frame of the last picture), before the still screen's refresh.
//
// Ours: X11 capture, the room track's encoder (H.264 with its refresh) and the viewer's decoder in
// this process, without the room server (which relays the frames unchanged). References: tuned
// x11vnc to a libvncclient receiver, and the stock GStreamer webrtcbin pipeline on loopback.
// With --crops, a picture of the same piece of text from each is written side by side.
#include "GstWebrtcReference.h"
#include "ScreenBenchFigures.h"
#include "X11VncReference.h"
#include "async/testing/RunTask.h"
#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"
#include "media/RoomVideoFrame.h"
#include "room/VideoTrackEncoder.h"
#include "video/H264Decoder.h"
#include "video/testing/PictureQuality.h"

#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTimer>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace tolvan;
using namespace tolvan::bench;
using Plane = video::I420Frame::Plane;

namespace {

// Spins an event loop instead of sleeping, so that timers and other events delivered to this
// thread are still handled during the wait. The time is cut to whole milliseconds.
void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// Takes the first two numbers of /proc/loadavg, the 1 and 5 minute averages. If they cannot be
// read, both stay 0 and the text says 0.00 / 0.00.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0;
    in >> one >> five;
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f / %.2f", one, five);
    return text;
}

// Ours: the capture's frames go to the room track's encoder on the capture's thread; each
// encoded frame is decoded at once on the encoder's thread, as the viewer would.
class Ours {
public:
    // The callbacks are attached in the body, when every member they reach through this already
    // exists, and the encoder is bound before the capture starts, so that the first encoded frame
    // already has somewhere to go.
    explicit Ours(const QString &display, StampRecorder &recorder)
        : m_screen(display),
          m_encoder(nullptr, video::VideoEncoderSettings{.codec = video::VideoCodec::h264}),
          m_recorder(recorder) {
        m_encoder.bind("TR_screen", [this](QByteArray message) { received(message); });
        std::uint32_t mainId = 0;
        for (const auto &d : m_screen.displays()) {
            if (d.isMain) mainId = d.id;
        }
        capture::CaptureHandlers handlers;
        handlers.frameOnCaptureThread = [this](const video::I420Frame &frame) {
            {
                // The source is stored before the frame goes to the encoder, so received() can
                // look it up by timestamp. The map is ordered by time, so erasing begin() drops
                // the oldest, and at most 8 sources stay.
                const std::lock_guard lock(m_mutex);
                m_sources[frame.timestampNs()] = frame;
                while (m_sources.size() > 8) m_sources.erase(m_sources.begin());
            }
            // Called after the lock is released, because received() takes the same mutex on the
            // encoder's thread and would otherwise wait for this call.
            m_encoder.capture(frame, frame.timestampNs());
        };
        handlers.stoppedOnItsOwn = [] {};
        capture::CaptureOptions options;
        options.showsCursor = false;
        m_stream = async::runTask(m_screen.start(mainId, options, std::move(handlers), {}));
    }
    // Stops the input first and the output after it. Both callbacks hold this, and the members
    // that received() uses are declared after m_encoder and so are destroyed before it; neither
    // callback may still be attached when the body ends.
    ~Ours() {
        async::runTask(m_stream->stop());
        m_encoder.unbind();
    }
    std::uint64_t bytes() const { return m_bytes.load(); }
    // The first decoded picture of the newest source picture, and that source.
    std::pair<video::I420Frame, video::I420Frame> asMotionLeftIt() {
        const std::lock_guard lock(m_mutex);
        return {m_firstOfLast, m_sourceOfLast};
    }

private:
    // Runs on the encoder's thread for each message. It counts the bytes, decodes the payload,
    // hands the picture to the recorder, and keeps the first picture of each new timestamp
    // together with its source.
    void received(const QByteArray &message) {
        // Counts the whole message, header included, and before decoding, so a message that gives
        // no picture still counts towards the rate.
        m_bytes += static_cast<std::uint64_t>(message.size());
        const auto header = protocol::RoomVideoFrame::read(std::string_view(message.constData(), message.size()));
        const auto *data = reinterpret_cast<const std::uint8_t *>(message.constData()) + header.payloadOffset;
        const auto shown =
            m_decoder.decode(data, static_cast<std::size_t>(message.size()) - header.payloadOffset, header.timestampNs);
        if (shown.isNull()) return;
        m_recorder.keep(shown);
        const std::lock_guard lock(m_mutex);
        // A later frame with the same timestamp is another coding of the same picture. Returning
        // here leaves the first one in place, while the recorder above has already been given the
        // newer one.
        if (header.timestampNs == m_lastTimestamp) return;
        m_lastTimestamp = header.timestampNs;
        const auto source = m_sources.find(header.timestampNs);
        // When the source has already been dropped from the map, the previous pair stays whole: a
        // picture is never set beside the source of another.
        if (source == m_sources.end()) return;
        m_firstOfLast = shown;
        m_sourceOfLast = source->second;
    }

    capture::X11ScreenCapture m_screen;
    room::VideoTrackEncoder m_encoder;
    StampRecorder &m_recorder;
    video::H264Decoder m_decoder;  // the encoder thread's
    std::unique_ptr<capture::CaptureStream> m_stream;
    // Written on the encoder's thread and read by the main thread through bytes(), hence atomic.
    std::atomic<std::uint64_t> m_bytes{0};
    // Guards the sources, the last timestamp and the kept pair, which the capture, encoder and
    // main threads share.
    std::mutex m_mutex;
    std::map<std::int64_t, video::I420Frame> m_sources;
    std::int64_t m_lastTimestamp = -1;
    // Replaced together under the mutex, so they match. Both are null until a decoded picture has
    // found its source, and qualityOf() then gives zeros.
    video::I420Frame m_firstOfLast, m_sourceOfLast;
};

// One picture of the display as it stands, without the cursor.
video::I420Frame grab(const QString &display) {
    capture::X11ScreenCapture screen(display);
    std::uint32_t mainId = 0;
    for (const auto &d : screen.displays()) {
        if (d.isMain) mainId = d.id;
    }
    video::I420Frame picture;
    capture::CaptureHandlers handlers{[&](video::I420Frame frame) { picture = std::move(frame); }, [] {}, {}};
    capture::CaptureOptions options;
    options.showsCursor = false;
    auto stream = async::runTask(screen.start(mainId, options, std::move(handlers), {}));
    async::runUntil([&] { return !picture.isNull(); });
    // The handler writes to a local variable through a reference, so the stream has to be stopped
    // before this function returns.
    async::runTask(stream->stop());
    return picture;
}

// Zeros stand for no figure; main prints a psnr of 0 as a dash.
struct Quality {
    double psnr = 0;
    double ssim = 0;
};
// Compares the text area only. A null picture or one of another size gives zeros, since pixels
// could not be matched one to one.
Quality qualityOf(const video::I420Frame &source, const video::I420Frame &shown, const QRect &text) {
    if (source.isNull() || shown.isNull() || shown.width() != source.width() || shown.height() != source.height()) {
        return {};
    }
    // QRect's right() and bottom() are the last pixel inside, so 1 is added to get the end: a text
    // at x 100 and 600 wide has right() 699, and the area ends at 700.
    const video::Area area{text.left(), text.top(), text.right() + 1, text.bottom() + 1};
    return {video::lumaPsnr(source, shown, area), video::lumaSsim(source, shown, area)};
}

// Cuts the piece out of the frame and turns it into RGB for the crops; a null frame gives a black
// panel, so the sheet keeps its layout.
QImage toImage(const video::I420Frame &f, const QRect &piece) {
    QImage image(piece.size(), QImage::Format_RGB32);
    image.fill(Qt::black);
    if (f.isNull()) return image;
    for (int y = 0; y < piece.height(); ++y) {
        for (int x = 0; x < piece.width(); ++x) {
            const int px = piece.x() + x, py = piece.y() + y;
            // Integer conversion from limited-range YUV, with factors scaled by 256 and 128 added
            // for rounding. White, Y 235 with neutral chroma, gives c = 219 and (298 * 219 + 128)
            // >> 8 = 255; black, Y 16, gives 0. Each chroma sample serves 2 x 2 pixels, hence the
            // halved coordinates.
            const int c = f.data(Plane::Y)[py * f.stride(Plane::Y) + px] - 16;
            const int d = f.data(Plane::U)[(py / 2) * f.stride(Plane::U) + px / 2] - 128;
            const int e = f.data(Plane::V)[(py / 2) * f.stride(Plane::V) + px / 2] - 128;
            const auto clamp = [](int v) { return std::clamp(v, 0, 255); };
            image.setPixel(x, y, qRgb(clamp((298 * c + 409 * e + 128) >> 8),
                                      clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
                                      clamp((298 * c + 516 * d + 128) >> 8)));
        }
    }
    return image;
}

struct Row {
    std::string name;
    Quality motion;  // ours only
    Quality quarter, second, settled;
    double mbit = -1;
    double cores = -1;
    video::I420Frame motionPicture, secondPicture;
    video::I420Frame source;
    QRect text;
    std::string load;
};

// Lets the content move for `movingSeconds` and stand still; measures the receiver's picture.
Row measure(std::string name, const QString &display, StampRecorder &recorder, double movingSeconds,
            const std::function<std::uint64_t()> &bytes, const std::function<double()> &hostCpu,
            const std::function<std::pair<video::I420Frame, video::I420Frame>()> &motion = {}) {
    Row row;
    row.name = std::move(name);
    QProcess content;
    content.setProgram(QCoreApplication::applicationDirPath() + "/desktop_content");
    content.setArguments({display, "--seconds", QString::number(movingSeconds)});
    // Errors pass through to the bench's own stderr, while stdout is held back for the text
    // rectangle read below.
    content.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    content.start();
    content.waitForStarted(5000);
    // Waits with events running, so the receiver goes on working during the motion. The end of the
    // content process is the zero point for all the still times.
    async::runUntil([&] { return content.state() == QProcess::NotRunning; });
    const auto stoppedAt = std::chrono::steady_clock::now();
    int x = 0, y = 0, w = 0, h = 0;
    std::sscanf(content.readAllStandardOutput().constData(), "text %d %d %d %d", &x, &y, &w, &h);
    row.text = QRect(x, y, w, h);
    // Read at once, before the grab, since a newer source picture would replace the pair. It is
    // judged against its own source, not against the settled screen.
    if (motion) {
        const auto [shown, source] = motion();
        row.motion = qualityOf(source, shown, row.text);
        row.motionPicture = shown;
    }
    // Grabbed apart from the system under test, so every system is measured against an uncoded
    // picture of its own run.
    row.source = grab(display);
    // Times count from stoppedAt, not from the previous call, so the time spent on grabbing and
    // comparing is not added. If the grab took 0.1 s, at(0.25) waits only 0.15 s more; a moment
    // already past returns the current picture without waiting.
    const auto at = [&](double seconds) {
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
        if (seconds > waited) runFor(seconds - waited);
        return recorder.kept();
    };
    row.quarter = qualityOf(row.source, at(0.25), row.text);
    row.secondPicture = at(1.0);
    row.second = qualityOf(row.source, row.secondPicture, row.text);
    row.settled = qualityOf(row.source, at(4.0), row.text);
    // Both counters are read after the last comparison, so its work stays out of the cores of
    // systems that run in this process. Over the 3 s, 150,000 bytes make 0.4 Mbit/s and 0.6 s of
    // CPU time makes 0.2 cores.
    const auto bytes0 = bytes();
    const double cpu0 = hostCpu();
    runFor(3);
    row.mbit = static_cast<double>(bytes() - bytes0) * 8 / 3 / 1e6;
    row.cores = (hostCpu() - cpu0) / 3;
    row.load = loadAverage();
    return row;
}

// User and system time of all threads of this process, so it includes the decoding as well as the
// sending side.
double selfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void writeCrops(const std::vector<Row> &rows, const QString &path) {
    if (rows.empty()) return;
    const QRect &text = rows[0].text;
    // Starts 4 pixels inside the text area and is at most 420 x 220. Later rows take the same size
    // at their own text position, so the panels line up even if the text stopped elsewhere.
    const QRect piece(text.x() + 4, text.y() + 4, std::min(420, text.width() - 8), std::min(220, text.height() - 8));
    struct Panel {
        QString label;
        QImage image;
    };
    std::vector<Panel> panels{{"source", toImage(rows[0].source, piece)}};
    for (const auto &row : rows) {
        const QRect rowPiece(row.text.x() + 4, row.text.y() + 4, piece.width(), piece.height());
        // Only a row measured with a motion callback has this picture, so the references get one
        // panel each.
        if (!row.motionPicture.isNull()) {
            panels.push_back({QString::fromStdString(row.name) + QString(", as motion left it: %1 dB").arg(row.motion.psnr, 0, 'f', 1),
                              toImage(row.motionPicture, rowPiece)});
        }
        panels.push_back({QString::fromStdString(row.name) + QString(", 1 s still: %1 dB").arg(row.second.psnr, 0, 'f', 1),
                          toImage(row.secondPicture, rowPiece)});
    }
    constexpr int kLabel = 22, kGap = 8;
    const int columns = 2;
    // Rounds up, so an odd last panel gets a row of its own: 5 panels in 2 columns need 3 rows.
    const int rowsOfPanels = static_cast<int>((panels.size() + columns - 1) / columns);
    QImage sheet(columns * (piece.width() + kGap) + kGap, rowsOfPanels * (piece.height() + kLabel + kGap) + kGap,
                 QImage::Format_RGB32);
    sheet.fill(QColor(60, 60, 64));
    QPainter p(&sheet);
    QFont font("DejaVu Sans");
    font.setPixelSize(13);
    p.setFont(font);
    p.setPen(Qt::white);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const int cx = kGap + static_cast<int>(i % columns) * (piece.width() + kGap);
        const int cy = kGap + static_cast<int>(i / columns) * (piece.height() + kLabel + kGap);
        p.drawText(QRect(cx, cy, piece.width(), kLabel), Qt::AlignVCenter | Qt::AlignLeft, panels[i].label);
        p.drawImage(cx, cy + kLabel, panels[i].image);
    }
    p.end();
    sheet.save(path);
}

}  // namespace

int main(int argc, char **argv) {
    // Has to be set before the QGuiApplication is made, which picks its platform plugin then.
    qputenv("QT_QPA_PLATFORM", "offscreen");  // fonts for the crops' labels only
    QGuiApplication app(argc, argv);
    double movingSeconds = 4;
    QString crops;
    // Options are read in pairs of name and value: a last name without a value is ignored, and so
    // is an unknown pair.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--moving-seconds") movingSeconds = std::atof(argv[i + 1]);
        if (std::string(argv[i]) == "--crops") crops = argv[i + 1];
    }
    capture::XvfbServer xvfb(QSize(1920, 1080));
    if (!xvfb.isRunning()) {
        std::fprintf(stderr, "still_text_bench: Xvfb did not start\n");
        return 1;
    }
    std::printf("still text: desktop_content's text window moves for %.0f s on Xvfb %s, then stands still; %s\n",
                movingSeconds, qPrintable(xvfb.displayName()), loadAverage().c_str());
    std::vector<Row> rows;
    {
        // Each system lives in a block of its own and is gone before the next starts, so they do
        // not share the processor. The recorder is declared first because the system keeps a
        // reference to it and must be destroyed before it.
        StampRecorder recorder;
        Ours ours(xvfb.displayName(), recorder);
        runFor(1);
        rows.push_back(measure("tolvan h264", xvfb.displayName(), recorder, movingSeconds,
                               [&] { return ours.bytes(); }, selfCpuSeconds, [&] { return ours.asMotionLeftIt(); }));
    }
    {
        StampRecorder recorder;
        recorder.keepPictures(true);
        X11VncReference vnc(xvfb.displayName(), X11VncServer::tuned(), recorder);
        if (vnc.start()) {
            runFor(2);
            const auto pid = static_cast<pid_t>(vnc.serverPid());
            // The CPU time is that of the server process alone; the receiver runs in this process
            // and is not counted.
            rows.push_back(measure("x11vnc tuned", xvfb.displayName(), recorder, movingSeconds,
                                   [&] { return vnc.bytesReceived(); }, [&] { return processCpuSeconds(pid); }));
        } else {
            std::fprintf(stderr, "still_text_bench: x11vnc did not start\n");
        }
    }
    {
        StampRecorder recorder;
        recorder.keepPictures(true);
        GstWebrtcReference gst(xvfb.displayName(), recorder);
        std::string why;
        if (gst.start(why)) {
            // Waits up to 10 s, in steps of 0.1 s, for the first picture, then one more second for
            // the stream to settle.
            for (int i = 0; i < 100 && recorder.kept().isNull(); ++i) runFor(0.1);  // until it flows
            runFor(1);
            rows.push_back(measure("GStreamer webrtcbin", xvfb.displayName(), recorder, movingSeconds,
                                   [&] { return gst.bytesSent(); }, selfCpuSeconds));
        } else {
            std::fprintf(stderr, "still_text_bench: the GStreamer pipeline did not start: %s\n", why.c_str());
        }
    }

    std::printf("\n%-22s %16s %16s %16s %16s %8s %7s  %s\n", "system", "motion dB/SSIM", "0.25 s dB/SSIM",
                "1 s dB/SSIM", "4 s dB/SSIM", "Mbit/s", "cores", "load after");
    for (const auto &r : rows) {
        const auto cell = [](const Quality &q) {
            char text[32];
            if (q.psnr == 0) return std::string("-");
            std::snprintf(text, sizeof text, "%.1f / %.4f", q.psnr, q.ssim);
            return std::string(text);
        };
        std::printf("%-22s %16s %16s %16s %16s %8.3f %7.4f  %s\n", r.name.c_str(), cell(r.motion).c_str(),
                    cell(r.quarter).c_str(), cell(r.second).c_str(), cell(r.settled).c_str(), r.mbit, r.cores,
                    r.load.c_str());
    }
    std::printf("dB/SSIM: luma of the text area against the captured source; Mbit/s and cores over 3 s of the settled "
                "screen (ours and the GStreamer pipeline: this whole process, receiver included)\n");
    if (!crops.isEmpty()) writeCrops(rows, crops);
    return 0;
}
