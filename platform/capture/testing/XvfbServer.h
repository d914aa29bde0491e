#pragma once
#include <QProcess>
#include <QRect>
#include <QSet>
#include <QString>

#include <memory>

typedef struct _XDisplay Display;

namespace tolvan::capture {

// An Xvfb of the test's own, on a free display number whose lock file it holds (so parallel tests,
// in whatever network namespace, and other users' servers never collide), ended by its pid when
// the object goes. Also sets up
// XRandR monitors on it, as `xrandr --setmonitor` / `--delmonitor` do.
class XvfbServer {
public:
    // Starts a screen of `size` with 24-bit colour; check isRunning().
    explicit XvfbServer(QSize size = QSize(1920, 1080));
    ~XvfbServer();

    bool isRunning() const { return m_display != nullptr; }
    QString displayName() const { return m_name; }  // ":N"
    Display *display() const { return m_display; }  // a connection of the helper's own

    // Ends the server now, as when the session ends under a running capture.
    void stop();

    // Defines (or redefines) a monitor; a primary one is the main display. The first monitor
    // defined takes the screen's output, which hides the server's own whole-screen monitor.
    void setMonitor(const QString &name, QRect bounds, bool primary = false);
    void deleteMonitor(const QString &name);

private:
    QProcess m_process;
    QString m_name;
    Display *m_display = nullptr;
    QString m_outputOwner;
    QSet<QString> m_defined;
};

}  // namespace tolvan::capture
