/*
 * Plays scripted outcomes to callers of the host service interface and logs what they asked for.
 * start() and both route commands hold one async lock for their whole run, so a call waiting on an
 * unfinished answer holds back those behind it. stop() is synchronous and takes no lock: it acts
 * at once, even while another call is waiting.
 */
#include "hostservices/testing/FakeHostServiceControl.h"

#include "async/Cancelled.h"
#include "hostservices/HostServiceSupervisorError.h"

namespace tolvan::hostservices {

FakeHostServiceControl::Answer FakeHostServiceControl::answered(bool restarted) {
    Answer answer;
    answer.complete(restarted);
    return answer;
}

FakeHostServiceControl::Answer FakeHostServiceControl::failed(std::exception_ptr error) {
    Answer answer;
    answer.fail(std::move(error));
    return answer;
}

void FakeHostServiceControl::enqueue(Operation operation, Answer answer) {
    m_answers[operation].push_back(std::move(answer));
}

std::vector<FakeHostServiceControl::Operation> FakeHostServiceControl::operations() const {
    std::vector<Operation> out;
    for (const auto &call : m_calls) out.push_back(call.operation);
    return out;
}

std::optional<FakeHostServiceControl::Answer> FakeHostServiceControl::nextAnswer(Operation operation) {
    auto &queue = m_answers[operation];
    if (queue.empty()) return std::nullopt;
    Answer answer = queue.front();
    queue.pop_front();
    return answer;
}

QCoro::Task<> FakeHostServiceControl::start(std::stop_token stop) {
    const auto turn = co_await m_turns.lock(stop);
    m_calls.push_back(Call::of(Operation::start));
    // Both parts are needed: an agent set running without a key still counts as a launch here and
    // gets one.
    const bool wasRunning = m_running && m_key;
    try {
        if (const auto answer = nextAnswer(Operation::start)) co_await answer->wait(stop);
    } catch (const async::Cancelled &) {
        // A cancelled start leaves the agent state as it was; this handler must stand before the
        // general one, which clears it.
        throw;
    } catch (...) {
        m_running = false;
        m_key.reset();
        throw;
    }
    if (!wasRunning) {
        ++m_launches;
        // The launch count padded to 64 digits: the first launch gives 63 zeros and a 1, so each
        // launch has its own key.
        m_key = QStringLiteral("%1").arg(m_launches, 64, 10, QLatin1Char('0'));
    }
    m_running = true;
}

QCoro::Task<bool> FakeHostServiceControl::command(std::stop_token stop, Call call, CommandPrecondition precondition) {
    const auto turn = co_await m_turns.lock(stop);
    if (precondition) {
        ++m_preconditionsChecked;
        // If this throws, the check has been counted, but the call is not recorded and its
        // scripted answer stays queued.
        precondition();
    }
    m_calls.push_back(call);
    // A scripted answer is used whether or not the agent runs.
    if (const auto answer = nextAnswer(call.operation)) co_return co_await answer->wait(stop);
    if (!m_running) throw HostServiceSupervisorError(HostServiceSupervisorError::Case::agentExited);
    co_return false;
}

QCoro::Task<bool> FakeHostServiceControl::applyRoute(std::stop_token stop, const QString &publicIPv4,
                                                     const QString &privateIPv4, std::uint16_t liveKitTCPPort,
                                                     std::uint16_t liveKitUDPPort, CommandPrecondition precondition) {
    return command(std::move(stop), {Operation::applyRoute, publicIPv4, privateIPv4, liveKitTCPPort, liveKitUDPPort},
                   std::move(precondition));
}

QCoro::Task<bool> FakeHostServiceControl::applyDirectPeerRoute(std::stop_token stop) {
    return command(std::move(stop), Call::of(Operation::applyDirectPeerRoute), {});
}

void FakeHostServiceControl::stop() {
    m_calls.push_back(Call::of(Operation::stop));
    m_running = false;
    m_key.reset();
}

}  // namespace tolvan::hostservices
