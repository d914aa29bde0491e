/*
 * The handler and the event loop meet in one file-scope pipe: the handler writes the signal's
 * number as a byte, and the notifier's slot reads it back and emits it.
 */
#include "process/ShutdownSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tolvan::process {
namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int number) {
    // The signal may land between a failed call and the code that reads its errno, so the handler
    // puts errno back.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

ShutdownSignals::ShutdownSignals(QObject *parent) : QObject(parent) {
    if (g_pipe[0] >= 0) throw std::logic_error("ShutdownSignals exists already");
    // Non-blocking, so the slot's read loop ends once the pipe is empty and a full pipe cannot
    // stall the handler.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create the signal pipe");
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(g_pipe[0], &byte, 1) == 1) emit received(byte);
    });
    // Installed last, because the handler needs the pipe.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Default actions return before the pipe closes, and the -1 lets a later instance be constructed.
ShutdownSignals::~ShutdownSignals() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    m_notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace tolvan::process
