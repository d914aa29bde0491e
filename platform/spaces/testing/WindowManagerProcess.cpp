/*
 * Runs Openbox as a child process for tests and finds out when it manages windows. The constructor
 * starts it in a temporary home, the destructor ends it, and in between a probe window shows
 * whether it has begun its work, since a started process need not yet handle requests.
 */
#include "spaces/testing/WindowManagerProcess.h"

#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <X11/Xlib.h>

namespace tolvan::spaces {

bool WindowManagerProcess::isInstalled() { return !QStandardPaths::findExecutable("openbox").isEmpty(); }

WindowManagerProcess::WindowManagerProcess(const QString &displayName) {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", displayName);
    // The home and XDG folders point into the temporary folder, so the user's own Openbox
    // configuration is not picked up.
    environment.insert("HOME", m_home.path());
    environment.insert("XDG_CONFIG_HOME", m_home.path() + "/config");
    environment.insert("XDG_CACHE_HOME", m_home.path() + "/cache");
    m_process.setProcessEnvironment(environment);
    m_process.setProgram("openbox");
    m_process.setArguments({"--sm-disable"});
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start();
    // The result is not kept; a failed start shows as isRunning() being false.
    m_process.waitForStarted(10000);
}

WindowManagerProcess::~WindowManagerProcess() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();  // SIGTERM to our own child, by its pid
    // After kill() the QProcess destructor waits for the child to end. m_home is declared before
    // m_process, so its folder is removed only after that.
    if (!m_process.waitForFinished(5000)) m_process.kill();
}

}  // namespace tolvan::spaces

namespace tolvan::spaces {

bool WindowManagerProcess::waitUntilManaging(Display *display) {
    const Window root = DefaultRootWindow(display);
    const Window probe = XCreateSimpleWindow(display, root, 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(display, probe);
    bool framed = false;
    // 500 rounds of 20 ms make the 10 s limit. XQueryTree waits for the server's reply, which also
    // sends the buffered create and map requests.
    for (int i = 0; i < 500 && !framed && isRunning(); ++i) {
        Window rootOf = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, probe, &rootOf, &parent, &children, &count) && children) XFree(children);
        // A framing window manager puts the probe inside a window of its own, so its parent is no
        // longer the root. A failed query leaves parent at 0 and counts as not framed.
        framed = parent != 0 && parent != root;
        if (!framed) QThread::msleep(20);  // another process's pace
    }
    XDestroyWindow(display, probe);
    XSync(display, False);
    return framed;
}

}  // namespace tolvan::spaces
