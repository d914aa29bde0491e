#include "X11VncServer.h"

#include "EndChild.h"

#include <QTcpServer>

#include <chrono>

namespace tolvan::bench {

X11VncServer::~X11VncServer() {
    endChild(m_process);
}

bool X11VncServer::start() {
    {
        QTcpServer probe;  // a port that is free now
        if (!probe.listen(QHostAddress::LocalHost, 0)) return false;
        m_port = probe.serverPort();
    }
    m_process.setProgram("x11vnc");
    m_process.setArguments(QStringList{"-display", m_display, "-rfbport", QString::number(m_port), "-localhost",
                                       "-nopw", "-forever", "-shared"} +
                           m_tuning);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start();
    if (!m_process.waitForStarted(5000)) return false;
    // x11vnc says PORT=N once it listens.
    QByteArray said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!said.contains("PORT=") && std::chrono::steady_clock::now() < deadline) {
        if (!m_process.waitForReadyRead(1000) && m_process.state() == QProcess::NotRunning) return false;
        said += m_process.readAll();
    }
    return said.contains("PORT=");
}

}  // namespace tolvan::bench
