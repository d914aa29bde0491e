#pragma once
// The first reference of the screen benchmark: x11vnc serving the display on loopback, tuned for
// latency, and a receiver of ours on libvncclient that reads the time stamp after every update.
#include "ScreenBenchFigures.h"
#include "X11VncServer.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <thread>

namespace tolvan::bench {

class X11VncReference {
public:
    X11VncReference(QString display, QStringList tuning, StampRecorder &recorder);
    ~X11VncReference();

    // Starts x11vnc on a free loopback port and connects the receiver; false when either fails.
    bool start();
    qint64 serverPid() const { return m_server.pid(); }
    // Bytes the receiver's socket has taken in so far.
    std::uint64_t bytesReceived() const;

private:
    void receive();

    StampRecorder &m_recorder;
    X11VncServer m_server;
    std::atomic<int> m_socket{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connected{0};  // 0 connecting, 1 connected, -1 failed
    std::thread m_thread;
};

}  // namespace tolvan::bench
