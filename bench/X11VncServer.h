#pragma once
// x11vnc serving an X display on a free loopback port, without a password, for the benchmarks'
// VNC references; ended with the object.
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tolvan::bench {

class X11VncServer {
public:
    // x11vnc's settings for the lowest latency: no polling pauses, no deferred updates, no
    // wireframes and no "nap" on a still screen.
    static QStringList tuned() { return {"-xd_area", "0", "-wait", "1", "-defer", "1", "-nonap", "-nowf"}; }

    X11VncServer(QString display, QStringList tuning) : m_display(std::move(display)), m_tuning(std::move(tuning)) {}
    ~X11VncServer();
    X11VncServer(const X11VncServer &) = delete;
    X11VncServer &operator=(const X11VncServer &) = delete;

    // Starts it and waits until it listens; false when it does not.
    bool start();
    int port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }

private:
    QString m_display;
    QStringList m_tuning;
    QProcess m_process;
    int m_port = 0;
};

}  // namespace tolvan::bench
