#pragma once
#include "async/Observable.h"
#include "controller/AvailabilityRefreshLoop.h"

#include <string>
#include <vector>

namespace tolvan::controller {

// The availability refresh's holds as the fake sessions of the views hand them out: counted while
// they live, each hold (by its kind) and release noted in the fake's calls.
class FakeAvailabilityHolds {
public:
    explicit FakeAvailabilityHolds(std::vector<std::string> &calls) : m_calls(calls) {}

    async::Subscription hold(AvailabilityHold kind) {
        m_calls.push_back(kind == AvailabilityHold::resolved ? "hold once resolved" : "hold while signed in");
        ++m_live;
        return async::Subscription([this] {
            --m_live;
            m_calls.push_back("release");
        });
    }
    int live() const { return m_live; }

private:
    std::vector<std::string> &m_calls;
    int m_live = 0;
};

}  // namespace tolvan::controller
