#pragma once
#include <chrono>
#include <cstdint>

namespace tolvan::controlplane {

// Wall-clock time in Unix milliseconds; injected so that expiry and presence can be tested.
class ServiceClock {
public:
    virtual ~ServiceClock() = default;
    virtual std::int64_t nowMs() const = 0;
};

class SystemServiceClock final : public ServiceClock {
public:
    std::int64_t nowMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace tolvan::controlplane
