#pragma once
#include <cstdint>
#include <stop_token>

namespace tolvan::async {

// One generation per run of a loop: begin() starts a new one and at once stops the token of the
// one before, so a newer loop retires an older one. A loop checks isCurrent(id) after each wait
// before it touches shared state. The destructor retires the current generation. Main thread only.
class Generations {
public:
    struct Generation {
        std::uint64_t id;
        std::stop_token stop;
    };

    Generations() = default;
    ~Generations() { retire(); }
    Generations(const Generations &) = delete;
    Generations &operator=(const Generations &) = delete;

    Generation begin() {
        m_source.request_stop();
        m_source = std::stop_source();
        return {++m_current, m_source.get_token()};
    }
    // Stops the current generation without starting another.
    void retire() {
        m_source.request_stop();
        ++m_current;
    }
    bool isCurrent(std::uint64_t id) const { return id == m_current && !m_source.stop_requested(); }

private:
    std::stop_source m_source;
    std::uint64_t m_current = 0;
};

}  // namespace tolvan::async
