#include "capture/testing/XvfbServer.h"

#include <QFile>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tolvan::capture {

namespace {

// Where the servers' display numbers start: above those a desktop of the machine takes.
constexpr int kFirstDisplay = 50;

QString lockFile(int display) { return QStringLiteral("/tmp/.X%1-lock").arg(display); }

// The pid that a display's lock file names, or 0.
qint64 lockOwner(int display) {
    QFile file(lockFile(display));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return file.readAll().trimmed().toLongLong();
}

}  // namespace

XvfbServer::XvfbServer(QSize size) {
    // The number is the one whose lock file this server holds. -displayfd picks the first number
    // whose abstract socket is free and takes no lock, and that socket is per network namespace:
    // a server in a test's namespace would take a number that one elsewhere holds and replace its
    // socket file, which a client in a third namespace connects through. A server that loses the
    // lock to another ends at once, and the next number is tried; one that holds it is ready when
    // it takes a connection. -noreset keeps monitors defined by a client that has since
    // disconnected; -br: a black root.
    m_process.setProgram("Xvfb");
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    for (int display = kFirstDisplay; display < 1000; ++display) {
        const QString name = QStringLiteral(":%1").arg(display);
        if (QFile::exists(lockFile(display)) || QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display))) {
            continue;
        }
        m_process.setArguments({name, "-screen", "0", QString("%1x%2x24").arg(size.width()).arg(size.height()),
                                "-nolisten", "tcp", "-noreset", "-br"});
        m_process.start();
        if (!m_process.waitForStarted(10000)) return;
        for (int tries = 0; tries < 1000 && m_process.state() == QProcess::Running; ++tries) {
            if (lockOwner(display) == m_process.processId()) {
                if (Display *connection = XOpenDisplay(name.toUtf8().constData())) {
                    m_name = name;
                    m_display = connection;
                    return;
                }
            }
            m_process.waitForFinished(20);  // the server's start, or its end on a lost lock
        }
        m_process.kill();  // our own child, by its pid
        m_process.waitForFinished(5000);
    }
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
    if (m_display) XCloseDisplay(m_display);
    m_display = nullptr;
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();  // SIGTERM to our own child, by its pid
        if (!m_process.waitForFinished(5000)) m_process.kill();
    }
}

void XvfbServer::setMonitor(const QString &name, QRect bounds, bool primary) {
    if (m_defined.contains(name)) deleteMonitor(name);  // the server refuses a name twice
    m_defined.insert(name);
    if (m_outputOwner.isEmpty()) m_outputOwner = name;
    const bool takesOutput = m_outputOwner == name;
    XRRScreenResources *resources = XRRGetScreenResources(m_display, DefaultRootWindow(m_display));
    const bool hasOutput = takesOutput && resources && resources->noutput > 0;
    XRRMonitorInfo *m = XRRAllocateMonitor(m_display, hasOutput ? 1 : 0);
    if (hasOutput) m->outputs[0] = resources->outputs[0];
    if (resources) XRRFreeScreenResources(resources);
    m->name = XInternAtom(m_display, name.toUtf8().constData(), False);
    m->primary = primary;
    m->x = bounds.x();
    m->y = bounds.y();
    m->width = bounds.width();
    m->height = bounds.height();
    m->mwidth = bounds.width() / 4;  // about 100 dpi
    m->mheight = bounds.height() / 4;
    XRRSetMonitor(m_display, DefaultRootWindow(m_display), m);
    XRRFreeMonitors(m);
    XSync(m_display, False);
}

void XvfbServer::deleteMonitor(const QString &name) {
    m_defined.remove(name);
    XRRDeleteMonitor(m_display, DefaultRootWindow(m_display), XInternAtom(m_display, name.toUtf8().constData(), False));
    XSync(m_display, False);
}

}  // namespace tolvan::capture
