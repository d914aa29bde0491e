#pragma once
#include "async/Clock.h"
#include "async/Wait.h"
#include "process/FileDescriptor.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <string>
#include <stop_token>

namespace tolvan::hostservices {

// The application's ends of the agent's two pipes: requests go to its standard input, reply lines
// come from its standard output. Both descriptors are non-blocking and every wait is a socket
// notifier on the main loop, so nothing here blocks the main thread. A read takes whole lines
// only, one byte per read, so that whatever follows a line feed stays in the pipe. Shared by the
// supervisor and the read in flight; the output closes with the last of them. Main thread only.
class AgentChannel {
public:
    // `clock` times the silence and must outlive the channel.
    AgentChannel(process::FileDescriptor input, process::FileDescriptor output, async::Clock &clock,
                 std::chrono::milliseconds silence, std::size_t maxLine);
    AgentChannel(const AgentChannel &) = delete;
    AgentChannel &operator=(const AgentChannel &) = delete;

    // Writes all of `bytes`. Fails with std::system_error (EPIPE once the agent closed its input),
    // with HostServiceSupervisorError::agentExited once the channel is closed, and with
    // responseTimeout (the channel then unusable) when the pipe stays full for the silence limit.
    QCoro::Task<> write(std::stop_token stop, std::string bytes);
    // The next line without its line feed. Fails with responseTimeout after `silence` without a
    // byte, with agentExited at the end of the output or once the channel is closed, and with
    // invalidResponse when `maxLine` bytes are followed by another that is no line feed; after a
    // time-out or an over-long line the channel is unusable. Throws Cancelled when `stop` stops.
    QCoro::Task<std::string> readLine(std::stop_token stop);

    // Closes the agent's input (its sign to stop) and ends a read or write in flight with
    // agentExited. Closing twice does nothing.
    void close();
    bool isClosed() const { return m_closed; }
    // False once a reply stream may hold the rest of an answer that was given up on: a late
    // reply, or the tail of an over-long line, would be read as the next answer.
    bool isUsable() const { return m_usable; }

private:
    QCoro::Task<async::WakeReason> waitFor(std::stop_token stop, int fd, bool readable);

    process::FileDescriptor m_input;
    process::FileDescriptor m_output;
    async::Clock &m_clock;
    std::chrono::milliseconds m_silence;
    std::size_t m_maxLine;
    bool m_closed = false;
    bool m_usable = true;
    async::Waker m_waiting;  // the wait in flight, woken by close()
};

}  // namespace tolvan::hostservices
