#pragma once
#include "async/AsyncMutex.h"
#include "async/TaskScope.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::shell {

// What the account task drives: the host side and the controller side of the application.
class AccountSteps {
public:
    virtual ~AccountSteps() = default;
    virtual QCoro::Task<> startHosting(std::stop_token stop, std::string userID) = 0;
    // Hands the host's installation credential and this computer's host id to the controller
    // side, which then leaves this computer out of its lists.
    virtual void excludeLocalHost() = 0;
    virtual QCoro::Task<> startController(std::stop_token stop, std::string userID) = 0;
    virtual QCoro::Task<> resetController(std::stop_token stop) = 0;
    virtual QCoro::Task<> stopHosting(std::stop_token stop) = 0;
};

// The account task: for a signed-in user, hosting starts, then the controller side; on
// sign-out the controller side is reset, then hosting stops. Tasks run one after the other:
// each waits until the one before it ended. A newer user supersedes a sign-in that has not
// ended (it is cancelled and, should a step finish anyway, does not go on to its next step);
// a sign-out always runs to its end, so the user that follows it finds the old one gone.
// Main thread only.
class AccountTask {
public:
    explicit AccountTask(AccountSteps &steps) : m_steps(steps) {}

    // Starts the task for the newest user (absent: signed out).
    void restart(std::optional<QString> userID);
    // Cancels every task; restart() starts none afterwards.
    void stop();
    // Ends when no task runs (for tests).
    QCoro::Task<> idle(std::stop_token stop = {});

private:
    QCoro::Task<> signIn(std::stop_token stop, std::string userID, std::uint64_t generation);
    QCoro::Task<> signOut(std::stop_token stop);

    AccountSteps &m_steps;
    std::uint64_t m_generation = 0;  // of the newest restart()
    bool m_stopped = false;
    async::AsyncMutex m_order;       // a task starts once the one before it ended
    async::TaskScope m_signIns;
    async::TaskScope m_signOuts;     // last: destroyed first
};

}  // namespace tolvan::shell
