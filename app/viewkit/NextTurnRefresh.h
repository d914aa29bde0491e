#pragma once
#include "async/Observable.h"

#include <QObject>

#include <functional>
#include <vector>

namespace tolvan::viewkit {

// Refreshes a presenter on the next turn of the main loop after the models it follows change,
// once for a whole burst of changes. A model announces a change before it stores the value, so a
// presenter that read the model at once would read the old value; on the next turn every value is
// stored. The refresh runs only while `context` (the presenter) lives. Main thread only.
class NextTurnRefresh {
public:
    NextTurnRefresh(QObject &context, std::function<void()> refresh)
        : m_context(context), m_refresh(std::move(refresh)) {}
    NextTurnRefresh(const NextTurnRefresh &) = delete;
    NextTurnRefresh &operator=(const NextTurnRefresh &) = delete;

    // Every change the model announces asks for a refresh, while this lives.
    void follow(const async::ChangeSignal &model) {
        m_subscriptions.push_back(model.observe([this] { request(); }));
    }
    // Every change of `value` asks for a refresh, while this lives.
    template <class T, async::Announce A>
    void follow(const async::Observable<T, A> &value) {
        m_subscriptions.push_back(value.observe([this](const T &) { request(); }));
    }
    // A refresh on the next turn; more requests before it runs add none.
    void request();

private:
    QObject &m_context;
    std::function<void()> m_refresh;
    bool m_queued = false;
    std::vector<async::Subscription> m_subscriptions;
};

}  // namespace tolvan::viewkit
