/*
 * Turns account changes into coroutines that run their steps while holding m_order, with
 * m_generation telling a sign-in that a newer restart() came.
 */
#include "shell/AccountTask.h"

namespace tolvan::shell {

void AccountTask::restart(std::optional<QString> userID) {
    if (m_stopped) return;
    const auto generation = ++m_generation;
    // Sign-outs are left alone here: one already spawned finishes, and a new sign-in waits for the
    // lock it holds.
    m_signIns.cancel();
    if (userID) {
        m_signIns.spawn([this, user = userID->toStdString(), generation](std::stop_token stop) {
            return signIn(stop, user, generation);
        });
    } else {
        m_signOuts.spawn([this](std::stop_token stop) { return signOut(stop); });
    }
}

void AccountTask::stop() {
    m_stopped = true;
    m_signIns.cancel();
    m_signOuts.cancel();
}

QCoro::Task<> AccountTask::idle(std::stop_token stop) {
    co_await m_signIns.join(stop);
    co_await m_signOuts.join(stop);
}

QCoro::Task<> AccountTask::signIn(std::stop_token stop, std::string userID, std::uint64_t generation) {
    const auto turn = co_await m_order.lock(stop);
    // A step that does not stop when cancelled may still end after a newer user came.
    const auto superseded = [this, generation] { return generation != m_generation; };
    // The wait for the lock may outlast this user: a sign-in of generation 1 that gets its turn
    // when m_generation is 2 starts nothing.
    if (superseded()) co_return;
    co_await m_steps.startHosting(stop, userID);
    if (superseded()) co_return;
    m_steps.excludeLocalHost();
    co_await m_steps.startController(stop, userID);
}

QCoro::Task<> AccountTask::signOut(std::stop_token stop) {
    const auto turn = co_await m_order.lock(stop);
    co_await m_steps.resetController(stop);
    co_await m_steps.stopHosting(stop);
}

}  // namespace tolvan::shell
