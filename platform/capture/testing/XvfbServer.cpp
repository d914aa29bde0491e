#include "capture/testing/XvfbServer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tolvan::capture {

XvfbServer::XvfbServer(QSize size) {
    // -displayfd 1 writes the chosen display number to standard output once the server is ready;
    // -noreset keeps monitors defined by a client that has since disconnected; -br: a black root.
    m_process.setProgram("Xvfb");
    m_process.setArguments({"-displayfd", "1", "-screen", "0",
                            QString("%1x%2x24").arg(size.width()).arg(size.height()), "-nolisten", "tcp", "-noreset", "-br"});
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start();
    if (!m_process.waitForStarted(10000)) return;
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(20000)) return;
    }
    m_name = ":" + QString::fromUtf8(m_process.readLine()).trimmed();
    m_display = XOpenDisplay(m_name.toUtf8().constData());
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
