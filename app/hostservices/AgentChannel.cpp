/*
 * Tries the pipe first and suspends only when it can take or give nothing more. Both loops wait
 * through waitFor, then start over and check m_closed again, which is how close() ends them. There
 * is one waker slot, so a read and a write must not wait at the same time.
 */
#include "hostservices/AgentChannel.h"

#include "hostservices/HostServiceSupervisorError.h"

#include <QSocketNotifier>

#include <cerrno>
#include <system_error>

namespace tolvan::hostservices {
namespace {

using Case = HostServiceSupervisorError::Case;

}  // namespace

AgentChannel::AgentChannel(process::FileDescriptor input, process::FileDescriptor output, async::Clock &clock,
                           std::chrono::milliseconds silence, std::size_t maxLine)
    : m_input(std::move(input)), m_output(std::move(output)), m_clock(clock), m_silence(silence), m_maxLine(maxLine) {
    m_input.setNonBlocking(true);
    m_output.setNonBlocking(true);
}

void AgentChannel::close() {
    if (m_closed) return;
    // Set before the wake, so that the resumed loop finds the channel closed and fails with
    // agentExited.
    m_closed = true;
    m_input.close();
    m_waiting.wake();
}

// Waits until `fd` is ready, the silence limit passes or the channel is closed.
QCoro::Task<async::WakeReason> AgentChannel::waitFor(std::stop_token stop, int fd, bool readable) {
    QSocketNotifier notifier(fd, readable ? QSocketNotifier::Read : QSocketNotifier::Write);
    async::Wait ready(std::move(stop));
    ready.signal(&notifier, &QSocketNotifier::activated).timeout(m_clock, m_silence);
    m_waiting = ready.waker();
    const auto reason = co_await ready;
    m_waiting = {};
    co_return reason;
}

QCoro::Task<> AgentChannel::write(std::stop_token stop, std::string bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        if (m_closed) throw HostServiceSupervisorError(Case::agentExited);
        const ssize_t n = m_input.write(bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            // A pipe may take part of the data: if 4 of 10 bytes went in, the next attempt starts
            // at offset 4.
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            throw std::system_error(errno, std::generic_category(), "Could not write to the Host service");
        }
        // Each wait gets the full silence limit, so a slow agent that keeps reading does not time
        // out. A time-out on a channel closed meanwhile falls through to the agentExited check.
        if (co_await waitFor(stop, m_input.get(), false) == async::WakeReason::TimedOut && !m_closed) {
            m_usable = false;
            throw HostServiceSupervisorError(Case::responseTimeout);
        }
    }
}

QCoro::Task<std::string> AgentChannel::readLine(std::stop_token stop) {
    std::string line;
    for (;;) {
        if (m_closed) throw HostServiceSupervisorError(Case::agentExited);
        // With a limit of 3, "abc" and its line feed still pass, because the size is 3 when the
        // line feed is read; "abcd" fails on the next turn.
        if (line.size() > m_maxLine) {
            m_usable = false;
            throw HostServiceSupervisorError(Case::invalidResponse);
        }
        char byte = 0;
        const ssize_t n = m_output.read(&byte, 1);
        if (n == 1) {
            if (byte == '\n') co_return line;
            line.push_back(byte);
            continue;
        }
        // At the end of the output, bytes collected without a line feed are dropped, not returned
        // as a line.
        if (n == 0 || errno != EAGAIN) throw HostServiceSupervisorError(Case::agentExited);
        if (co_await waitFor(stop, m_output.get(), true) == async::WakeReason::TimedOut && !m_closed) {
            m_usable = false;
            throw HostServiceSupervisorError(Case::responseTimeout);
        }
    }
}

}  // namespace tolvan::hostservices
