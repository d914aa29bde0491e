#pragma once
// Debian's TigerVNC viewer showing a VNC server of this machine in a window of a given size on
// an X display, as a person would start it (its own settings, view only, the remote desktop not
// resized to the window); ended with the object. The viewer does not scale: a window smaller
// than the remote screen shows its top-left part.
#include <QProcess>
#include <QSize>
#include <QString>

#include <string>

namespace tolvan::bench {

class VncViewerWindow {
public:
    // Full screen when `size` is the display's size.
    VncViewerWindow(QString display, int port, QSize size);
    ~VncViewerWindow();
    VncViewerWindow(const VncViewerWindow &) = delete;
    VncViewerWindow &operator=(const VncViewerWindow &) = delete;

    // Starts the viewer and waits until its window is shown; false with `why` when not.
    bool start(std::string &why);
    unsigned long window() const { return m_window; }
    qint64 pid() const { return m_process.processId(); }

private:
    QString m_display;
    int m_port;
    QSize m_size;
    QProcess m_process;
    unsigned long m_window = 0;
};

}  // namespace tolvan::bench
