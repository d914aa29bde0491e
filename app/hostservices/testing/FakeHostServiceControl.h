#pragma once
#include "async/AsyncMutex.h"
#include "async/OneShot.h"
#include "hostservices/HostServiceControl.h"

#include <deque>
#include <exception>
#include <map>
#include <vector>

namespace tolvan::hostservices {

// HostServiceControl double for the host runtime's tests: answers by script, records every call,
// and serves calls one at a time in call order like the supervisor. Without a scripted answer
// start() succeeds, and a route command answers false while the agent runs and fails with
// HostServiceSupervisorError::agentExited otherwise. A start() that succeeds leaves the agent
// running with a recovery key (a new one unless it was running already); one that fails leaves
// none, like stop(). Main thread only.
class FakeHostServiceControl final : public HostServiceControl {
public:
    enum class Operation { start, applyRoute, applyDirectPeerRoute, stop };
    struct Call {
        Operation operation = Operation::start;
        QString publicIPv4;  // applyRoute only, like the ports
        QString privateIPv4;
        std::uint16_t liveKitTCPPort = 0;
        std::uint16_t liveKitUDPPort = 0;
        friend bool operator==(const Call &, const Call &) = default;
        static Call of(Operation operation) {
            Call call;
            call.operation = operation;
            return call;
        }
    };
    // A scripted answer; one made with answered() or failed() is there at once, a plain one when
    // the test completes it (the call, and every call after it, waits until then). The value is
    // a route command's result; start() ignores it.
    using Answer = async::OneShot<bool>;
    static Answer answered(bool restarted = false);
    static Answer failed(std::exception_ptr error);
    template <class E>
    static Answer failedWith(E error) {
        return failed(std::make_exception_ptr(std::move(error)));
    }

    // Answers the next calls of `operation` in order (stop() takes none).
    void enqueue(Operation operation, Answer answer);
    // Every call in the order it was served (a waiting call is recorded when its turn comes).
    const std::vector<Call> &calls() const { return m_calls; }
    std::vector<Operation> operations() const;
    // How many preconditions of route commands were checked.
    int preconditionsChecked() const { return m_preconditionsChecked; }

    // The agent's state as isAgentRunning() and hostRecoveryKey() report it.
    void setAgentRunning(bool running) { m_running = running; }
    void setHostRecoveryKey(std::optional<QString> key) { m_key = std::move(key); }
    int launches() const { return m_launches; }

    QCoro::Task<> start(std::stop_token stop) override;
    QCoro::Task<bool> applyRoute(std::stop_token stop, const QString &publicIPv4, const QString &privateIPv4,
                                 std::uint16_t liveKitTCPPort, std::uint16_t liveKitUDPPort,
                                 CommandPrecondition precondition = {}) override;
    QCoro::Task<bool> applyDirectPeerRoute(std::stop_token stop) override;
    void stop() override;
    bool isAgentRunning() override { return m_running; }
    std::optional<QString> hostRecoveryKey() const override { return m_key; }

private:
    std::optional<Answer> nextAnswer(Operation operation);
    QCoro::Task<bool> command(std::stop_token stop, Call call, CommandPrecondition precondition);

    std::map<Operation, std::deque<Answer>> m_answers;
    std::vector<Call> m_calls;
    bool m_running = false;
    std::optional<QString> m_key;
    int m_launches = 0;
    int m_preconditionsChecked = 0;
    async::AsyncMutex m_turns;
};

}  // namespace tolvan::hostservices
