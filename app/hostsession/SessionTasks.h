#pragma once
#include "async/TaskScope.h"
#include "host/HostOperations.h"

#include <optional>
#include <utility>

namespace tolvan::hostsession {

// The tasks that the session starts for messages, room events and repairs: each runs on its own
// and stops when the model goes (its lifetime token) or this object does. The scope is made on
// the first spawn, since nothing is asked of the model while the session is made. A stopped task
// must touch nothing of the model on its way out. Main thread only.
class SessionTasks {
public:
    // `host` must outlive this.
    explicit SessionTasks(host::HostOperations &host) : m_host(host) {}

    template <class F>
    void spawn(F &&start) {
        if (!m_scope) m_scope.emplace(m_host.lifetime());
        m_scope->spawn(std::forward<F>(start));
    }

private:
    host::HostOperations &m_host;
    std::optional<async::TaskScope> m_scope;
};

}  // namespace tolvan::hostsession
