/*
 * Finds out a Caddy executable's version by running it as a child process and parsing the first
 * word it prints. The wait suspends the coroutine until the process ends or a fixed deadline
 * passes, and only a normal exit with code 0 gets its output parsed. The parser works on a
 * shrinking view: each number read is cut off the front, so the next check sees what follows it.
 */
#include "hostservices/CaddyVersion.h"

#include "async/Clock.h"
#include "async/Wait.h"

#include <QProcess>

#include <charconv>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;

constexpr auto kVersionTimeout = 5s;
// Bounds what is handed to the parser; the version is the first word, so the rest of a long output
// does not matter.
constexpr qsizetype kOutputLimit = 4096;

// The decimal number at the front of `text`, which it consumes.
std::optional<int> number(std::string_view &text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for int is an error here as well, and `text` then stays as it was.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::optional<CaddyVersion> CaddyVersion::parse(std::string_view output) {
    // Without any white space the search gives npos, and the whole output is the word.
    std::string_view word = output.substr(0, output.find_first_of(" \t\r\n"));
    if (word.starts_with('v')) word.remove_prefix(1);
    // Refuses "(devel)" and also a leading minus sign, which from_chars would accept.
    if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
    CaddyVersion version;
    const auto major = number(word);
    if (!major || !word.starts_with('.')) return std::nullopt;
    word.remove_prefix(1);
    const auto minor = number(word);
    if (!minor) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    if (word.starts_with('.')) {
        word.remove_prefix(1);
        // The patch is optional: "2.10" and "2.10.x" both give 2.10.0, whereas a missing minor
        // rejects the word.
        if (const auto patch = number(word)) version.patch = *patch;
    }
    return version;
}

QCoro::Task<std::optional<CaddyVersion>> CaddyVersion::read(std::stop_token stop, async::Clock &clock,
                                                            QString executable) {
    QProcess process;
    process.setProgram(executable);
    process.setArguments({QStringLiteral("version")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // One deadline for the whole run: every pass of the loop waits only for the time left, so
    // repeated wake-ups do not extend it.
    const auto deadline = clock.monotonicTime() + kVersionTimeout;
    process.start();
    while (process.state() != QProcess::NotRunning) {
        const auto left = deadline - clock.monotonicTime();
        async::WakeReason why = async::WakeReason::TimedOut;
        if (left > 0s) {
            why = co_await async::Wait(stop)
                      .signal(&process, &QProcess::finished)
                      .failure(&process, &QProcess::errorOccurred)
                      .timeout(clock, left);
        }
        // The state is checked again because the process may have ended just as the time ran out;
        // its result is then still used.
        if (why == async::WakeReason::TimedOut && process.state() != QProcess::NotRunning) {
            process.kill();
            // Reaps the killed child before the QProcess is destroyed on return.
            process.waitForFinished();
            co_return std::nullopt;
        }
    }
    // A crash does not count as an answer, even if a version was printed before it.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) co_return std::nullopt;
    const QByteArray output = process.readAllStandardOutput().left(kOutputLimit);
    co_return parse(std::string_view(output.constData(), static_cast<std::size_t>(output.size())));
}

}  // namespace tolvan::hostservices
