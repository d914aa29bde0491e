// desktop_content DISPLAY [--seconds N]
//
// Draws a desktop of the X screen's size into the root window of an X server at 30 frames a second: a
// wallpaper, a menu bar, a few icons, a still window, and a text window that moves across the
// screen while its text scrolls. Each frame puts only what changed (the old and the new place of
// the moving window, and the time stamp of ScreenStamp.h in the menu bar), as an application and
// its window manager would. Ends on SIGTERM or SIGINT, or after N seconds, and then prints
// "text X Y WIDTH HEIGHT", where the text of its last frame stands.
#include "ScreenStamp.h"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QStringList>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using namespace tolvan::bench;

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

constexpr int kFps = 30;
int g_width = 1920, g_height = 1080;  // the X screen's, read at the start
constexpr int kMenuBar = 24;
const QSize kWindowSize(860, 560);

// A long document of log-like text, drawn once; the window shows a moving slice of it.
QImage renderDocument(int width) {
    QFont font("DejaVu Sans Mono");
    font.setPixelSize(14);
    const int lineHeight = 18, lines = 600;
    QImage doc(width, lines * lineHeight, QImage::Format_RGB32);
    doc.fill(QColor(250, 250, 247));
    QPainter p(&doc);
    p.setFont(font);
    const QStringList words{"connect", "session", "frame", "encoder", "display", "keyframe", "receipt",
                            "publish", "subscriber", "bitrate", "latency", "capture", "damage", "cursor"};
    for (int i = 0; i < lines; ++i) {
        QString line = QString("%1  %2:%3:%4  ").arg(i + 1, 4).arg(9 + i / 3600, 2, 10, QChar('0'))
                           .arg((i / 60) % 60, 2, 10, QChar('0')).arg(i % 60, 2, 10, QChar('0'));
        for (int w = 0; w < 6 + (i * 7) % 5; ++w) line += words[(i * 31 + w * 17) % words.size()] + ' ';
        p.setPen(i % 9 == 0 ? QColor(170, 40, 40) : QColor(30, 30, 40));
        p.drawText(8, i * lineHeight + 14, line);
    }
    return doc;
}

void drawWallpaper(QPainter &p) {
    QLinearGradient sky(0, 0, g_width, g_height);
    sky.setColorAt(0, QColor(36, 64, 112));
    sky.setColorAt(1, QColor(120, 72, 128));
    p.fillRect(0, 0, g_width, g_height, sky);
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    p.setFont(font);
    for (int i = 0; i < 6; ++i) {  // desktop icons
        const QRect icon(g_width - 100, 60 + i * 96, 56, 56);
        p.fillRect(icon, QColor(220, 200 - i * 20, 90 + i * 25));
        p.setPen(Qt::white);
        p.drawText(QRect(icon.x() - 20, icon.bottom() + 4, 96, 16), Qt::AlignCenter, QString("Folder %1").arg(i + 1));
    }
    p.fillRect(0, 0, g_width, kMenuBar, QColor(235, 235, 235));
    p.setPen(QColor(20, 20, 20));
    p.drawText(QRect(kStampWidth + 16, 0, 600, kMenuBar), Qt::AlignVCenter, "File   Edit   View   Window   Help");
    // A still window.
    const QRect still(120, 620, 700, 380);
    p.fillRect(still, QColor(245, 245, 245));
    p.fillRect(still.x(), still.y(), still.width(), 28, QColor(200, 205, 215));
    p.setPen(QColor(40, 40, 40));
    p.drawText(still.adjusted(12, 4, 0, 0), "Notes");
    for (int i = 0; i < 14; ++i) p.drawText(still.x() + 16, still.y() + 56 + i * 22, QString("Item %1 of the notes list").arg(i + 1));
}

// The part of a window that shows the document.
QRect textArea(const QRect &frame) {
    return QRect(frame.x() + 1, frame.y() + 31, frame.width() - 2, frame.height() - 32);
}

void drawWindow(QPainter &p, const QImage &doc, QPoint at, int scroll) {
    const QRect frame(at, kWindowSize);
    p.fillRect(frame, QColor(90, 90, 90));
    p.fillRect(frame.x() + 1, frame.y() + 1, frame.width() - 2, 30, QColor(210, 214, 224));
    p.setPen(QColor(20, 20, 20));
    QFont font("DejaVu Sans");
    font.setPixelSize(13);
    p.setFont(font);
    p.drawText(QRect(frame.x() + 12, frame.y() + 1, 500, 30), Qt::AlignVCenter, "session.log - Viewer");
    const QRect body = textArea(frame);
    const int y = scroll % (doc.height() - body.height());
    p.drawImage(body.topLeft(), doc, QRect(0, y, body.width(), body.height()));
}

void drawStamp(QImage &screen, std::int64_t micros) {
    const std::uint64_t bits = stampBits(micros);
    for (int i = 0; i < kStampBits; ++i) {
        const QRgb colour = (bits >> i) & 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
        for (int y = 0; y < kStampBlock; ++y) {
            auto *row = reinterpret_cast<QRgb *>(screen.scanLine(y)) + i * kStampBlock;
            for (int x = 0; x < kStampBlock; ++x) row[x] = colour;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: desktop_content DISPLAY [--seconds N]\n");
        return 2;
    }
    double seconds = 0;
    if (argc >= 4 && QString(argv[2]) == "--seconds") seconds = std::atof(argv[3]);
    qputenv("QT_QPA_PLATFORM", "offscreen");  // fonts and painting only; drawing goes through Xlib
    QGuiApplication app(argc, argv);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    Display *dpy = XOpenDisplay(argv[1]);
    if (!dpy) {
        std::fprintf(stderr, "desktop_content: cannot open display %s\n", argv[1]);
        return 1;
    }
    const int screenNumber = DefaultScreen(dpy);
    const Window root = DefaultRootWindow(dpy);
    g_width = DisplayWidth(dpy, screenNumber);
    g_height = DisplayHeight(dpy, screenNumber);
    XShmSegmentInfo shm{};
    XImage *image = XShmCreateImage(dpy, DefaultVisual(dpy, screenNumber), 24, ZPixmap, nullptr, &shm, g_width, g_height);
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * g_height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char *>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(dpy, &shm);
    XSync(dpy, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    GC gc = XCreateGC(dpy, root, 0, nullptr);

    // The screen as the program last put it, painted in place in the shared image.
    QImage screen(reinterpret_cast<uchar *>(image->data), g_width, g_height, image->bytes_per_line, QImage::Format_RGB32);
    QImage wallpaper(g_width, g_height, QImage::Format_RGB32);
    {
        QPainter p(&wallpaper);
        drawWallpaper(p);
    }
    const QImage doc = renderDocument(kWindowSize.width() - 2);
    {
        QPainter p(&screen);
        p.drawImage(0, 0, wallpaper);
    }
    XShmPutImage(dpy, root, gc, image, 0, 0, 0, 0, g_width, g_height, False);
    XSync(dpy, False);

    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long frameNs = 1'000'000'000L / kFps;
    QRect previous;
    QPoint last;
    for (long frame = 0; !g_stop && (seconds <= 0 || frame < static_cast<long>(seconds * kFps)); ++frame) {
        // The window glides on an ellipse across the middle of the screen; its text scrolls.
        const double phase = frame * 2 * M_PI / (kFps * 12);
        const QPoint at(530 + static_cast<int>(420 * std::cos(phase)), 250 + static_cast<int>(150 * std::sin(phase)));
        const QRect now(at, kWindowSize);
        {
            QPainter p(&screen);
            if (previous.isValid()) p.drawImage(previous.topLeft(), wallpaper, previous);
            drawWindow(p, doc, at, static_cast<int>(frame * 3));
        }
        const QRect dirty = previous.isValid() ? previous.united(now) : now;
        drawStamp(screen, monotonicMicros());
        // Both puts as one change of the screen: while the server is grabbed, no capture can
        // copy the window's new place with the old stamp.
        XGrabServer(dpy);
        XShmPutImage(dpy, root, gc, image, dirty.x(), dirty.y(), dirty.x(), dirty.y(),
                     static_cast<unsigned>(dirty.width()), static_cast<unsigned>(dirty.height()), False);
        XShmPutImage(dpy, root, gc, image, 0, 0, 0, 0, kStampWidth, kStampHeight, False);
        XUngrabServer(dpy);
        XSync(dpy, False);
        previous = now;
        last = at;

        next.tv_nsec += frameNs;
        if (next.tv_nsec >= 1'000'000'000L) {
            next.tv_nsec -= 1'000'000'000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    // Where the text stands still now, for a benchmark that measures it (x y width height).
    const QRect text = textArea(QRect(last, kWindowSize));
    std::printf("text %d %d %d %d\n", text.x(), text.y(), text.width(), text.height());
    std::fflush(stdout);
    XShmDetach(dpy, &shm);
    XSync(dpy, False);
    shmdt(shm.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    return 0;
}
