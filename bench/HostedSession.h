#pragma once
// The session the session benchmarks measure: tolvan-remote from the bundle hosts an Xvfb of its
// own on which desktop_content draws its stamped desktop at 30 Hz; the controller's session model
// in this process connects to it over the public route (the local stand-ins: tolvan-cloud,
// pebble, the fake router, the agent's real servers). The stand's ports are fixed, so it wants a
// network namespace of the caller's own. Main thread only; the constructor throws
// std::runtime_error when a part does not start.
#include "ControllerStand.h"
#include "LocalStand.h"
#include "ScreenBenchFigures.h"
#include "capture/testing/XvfbServer.h"

#include <QProcess>
#include <QSize>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>

namespace tolvan::bench {

class HostedSession {
public:
    // Up to the host's Ready and the controller's model made; `connect()` opens the session.
    explicit HostedSession(QSize screen = QSize(1920, 1080));
    ~HostedSession();
    HostedSession(const HostedSession &) = delete;
    HostedSession &operator=(const HostedSession &) = delete;

    // Starts the model, waits for the host to be listed online, connects and lets the encoder's
    // first key frames and rate settle.
    void connect();
    // Milliseconds from connect()'s call to the first decoded picture with a readable stamp.
    double connectToFirstPictureMs() const { return m_firstPictureMs; }
    // Stops or resumes the drawing (a still screen), our own child.
    void pauseContent(bool paused);

    QSize screen;
    capture::XvfbServer xvfb;
    QProcess content;
    QTemporaryDir home;
    e2e::LocalStand stand;
    std::unique_ptr<e2e::Child> app;
    StampRecorder decoded;  // the stamp of each picture the model decodes (any thread)

private:
    double m_firstPictureMs = 0;

public:
    // Last, so that it goes first: its pictures come on a thread of the room client's.
    std::unique_ptr<e2e::ControllerStand> controller;
};

}  // namespace tolvan::bench
