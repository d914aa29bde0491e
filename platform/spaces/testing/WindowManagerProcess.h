#pragma once
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

typedef struct _XDisplay Display;

namespace tolvan::spaces {

// Openbox on a display of the test's own, with a configuration folder of its own (the system's
// defaults: four desktops), ended by its pid when the object goes. Check isInstalled() first.
class WindowManagerProcess {
public:
    static bool isInstalled();
    explicit WindowManagerProcess(const QString &displayName);
    ~WindowManagerProcess();
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // Waits until the window manager frames a new window, and so handles requests; false when it
    // does not within 10 s.
    bool waitUntilManaging(Display *display);

private:
    QTemporaryDir m_home;
    QProcess m_process;
};

}  // namespace tolvan::spaces
