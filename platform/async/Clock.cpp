#include "async/Clock.h"

#include "async/Wait.h"

namespace tolvan::async {

QCoro::Task<> Clock::sleepFor(std::stop_token stop, std::chrono::nanoseconds duration) {
    co_await Wait(std::move(stop)).timeout(*this, duration);
}

}  // namespace tolvan::async
