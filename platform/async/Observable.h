#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace tolvan::async {

// Ends one observation when it is destroyed or assigned over. It may outlive what it observes.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> end) : m_end(std::move(end)) {}
    Subscription(Subscription &&other) noexcept : m_end(std::exchange(other.m_end, {})) {}
    Subscription &operator=(Subscription &&other) noexcept {
        if (this != &other) {
            release();
            m_end = std::exchange(other.m_end, {});
        }
        return *this;
    }
    ~Subscription() { release(); }

private:
    void release() {
        if (const auto end = std::exchange(m_end, {})) end();
    }
    std::function<void()> m_end;
};

namespace detail {

// Observers by subscription; telling them works on a copy, so that an observer may end its own
// subscription while it is told.
template <class... Args>
class ObserverList {
    using Observers = std::map<std::uint64_t, std::function<void(Args...)>>;

public:
    std::uint64_t add(std::function<void(Args...)> observer) const {
        const auto id = m_nextId++;
        m_observers->emplace(id, std::move(observer));
        return id;
    }
    Subscription subscription(std::uint64_t id) const {
        return Subscription([observers = std::weak_ptr<Observers>(m_observers), id] {
            if (const auto list = observers.lock()) list->erase(id);
        });
    }
    void tell(const Args &...args) const {
        const auto observers = *m_observers;
        for (const auto &[id, observe] : observers) observe(args...);
    }
    void tellOne(std::uint64_t id, const Args &...args) const {
        const auto it = m_observers->find(id);
        if (it == m_observers->end()) return;
        const auto observe = it->second;
        observe(args...);
    }

private:
    std::shared_ptr<Observers> m_observers = std::make_shared<Observers>();
    mutable std::uint64_t m_nextId = 1;
};

}  // namespace detail

// One signal for a whole model: every assignment of one of the model's values is announced here
// too, before the value changes, so that a view showing the model can refresh. Main thread only.
class ChangeSignal {
public:
    ChangeSignal() = default;
    ChangeSignal(const ChangeSignal &) = delete;
    ChangeSignal &operator=(const ChangeSignal &) = delete;

    [[nodiscard]] Subscription observe(std::function<void()> observer) const {
        return m_observers.subscription(m_observers.add(std::move(observer)));
    }
    void announce() const { m_observers.tell(); }

private:
    detail::ObserverList<> m_observers;
};

// Whom an Observable tells, and when.
enum class Announce {
    // Observers hear of a different value only; a new observer waits for the next change.
    Changes,
    // A new observer is told the current value at once, then every assignment, an equal one too.
    EveryAssignment,
};

// A value that tells its observers before it changes: an observer is called with the new value
// while value() still returns the old one, so a view can compare both. An observer stays until
// its Subscription is destroyed; the Subscription may outlive the value. A value that belongs to
// a model also announces each assignment it tells on the model's ChangeSignal. Main thread only.
template <class T, Announce A = Announce::Changes>
class Observable {
public:
    using Subscription = async::Subscription;

    Observable() = default;
    explicit Observable(T initial) : m_value(std::move(initial)) {}
    // A value of a model; `model` must outlive it.
    Observable(T initial, const ChangeSignal &model) : m_value(std::move(initial)), m_model(&model) {}
    Observable(const Observable &) = delete;
    Observable &operator=(const Observable &) = delete;

    const T &value() const { return m_value; }
    operator const T &() const { return m_value; }

    void set(T next) {
        if constexpr (A == Announce::Changes) {
            if (next == m_value) return;
        }
        m_observers.tell(next);
        if (m_model) m_model->announce();
        m_value = std::move(next);
    }
    // Assigns a changed copy of the value, as set() does.
    template <class Change>
    void modify(Change &&change) {
        T next = m_value;
        std::forward<Change>(change)(next);
        set(std::move(next));
    }

    [[nodiscard]] Subscription observe(std::function<void(const T &next)> observer) const {
        const auto id = m_observers.add(std::move(observer));
        auto subscription = m_observers.subscription(id);
        if constexpr (A == Announce::EveryAssignment) m_observers.tellOne(id, m_value);
        return subscription;
    }

private:
    T m_value{};
    detail::ObserverList<T> m_observers;
    const ChangeSignal *m_model = nullptr;
};

// The observable property of a model: replays its value to a new observer, announces every
// assignment, and announces it on the model's ChangeSignal too.
template <class T>
using Published = Observable<T, Announce::EveryAssignment>;

}  // namespace tolvan::async
