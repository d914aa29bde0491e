#pragma once
#include "async/Wait.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tolvan::spaces {

// The count of changes not yet told, with the one waiter for the next: tell() and end() from
// any thread, next() on the main thread. Copies share the count, and a wait keeps it alive, so
// a wait may outlive the object it was started on.
class SpaceChanges {
public:
    void tell() const;
    void end() const;
    bool isWaiting() const;
    // Yields true for a change not yet told, false once ended and none is left. Throws
    // async::Cancelled when `stop` stops.
    QCoro::Task<bool> next(std::stop_token stop) const;

private:
    struct State {
        std::mutex mutex;
        int pending = 0;
        bool ended = false;
        std::optional<async::Waker> waiter;
        void wakeLocked();
    };
    static QCoro::Task<bool> waitForNext(std::shared_ptr<State> state, std::stop_token stop);
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace tolvan::spaces
