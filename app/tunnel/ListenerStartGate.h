#pragma once
#include "async/OneShot.h"

#include <exception>
#include <mutex>
#include <optional>

namespace tolvan::tunnel {

// Completes one waiting operation exactly once, from whichever call comes first: finish() with
// an error fails it, without one it succeeds; later calls do nothing. Any thread.
class ListenerStartGate {
public:
    explicit ListenerStartGate(async::OneShot<bool> continuation) : m_continuation(std::move(continuation)) {}

    void finish(std::exception_ptr error = nullptr) {
        std::optional<async::OneShot<bool>> taken;
        {
            const std::lock_guard lock(m_lock);
            taken.swap(m_continuation);
        }
        if (!taken) return;
        if (error) {
            taken->fail(error);
        } else {
            taken->complete(true);
        }
    }

private:
    std::mutex m_lock;
    std::optional<async::OneShot<bool>> m_continuation;
};

}  // namespace tolvan::tunnel
