#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace tolvan::async {

// A value that tells its observers before it changes: an observer is called with the new value
// while value() still returns the old one, so a view can compare both. Setting an equal value
// tells nobody. An observer stays until its Subscription is destroyed; the Subscription may
// outlive the value. Main thread only.
template <class T>
class Observable {
    using Observers = std::map<std::uint64_t, std::function<void(const T &)>>;

public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription &&other) noexcept
            : m_observers(std::exchange(other.m_observers, {})), m_id(other.m_id) {}
        Subscription &operator=(Subscription &&other) noexcept {
            if (this != &other) {
                release();
                m_observers = std::exchange(other.m_observers, {});
                m_id = other.m_id;
            }
            return *this;
        }
        ~Subscription() { release(); }

    private:
        friend class Observable;
        Subscription(std::weak_ptr<Observers> observers, std::uint64_t id)
            : m_observers(std::move(observers)), m_id(id) {}
        void release() {
            if (const auto observers = m_observers.lock()) observers->erase(m_id);
            m_observers.reset();
        }
        std::weak_ptr<Observers> m_observers;
        std::uint64_t m_id = 0;
    };

    Observable() = default;
    explicit Observable(T initial) : m_value(std::move(initial)) {}
    Observable(const Observable &) = delete;
    Observable &operator=(const Observable &) = delete;

    const T &value() const { return m_value; }
    operator const T &() const { return m_value; }

    void set(T next) {
        if (next == m_value) return;
        const auto observers = *m_observers;  // an observer may unsubscribe while it is told
        for (const auto &[id, observe] : observers) observe(next);
        m_value = std::move(next);
    }

    [[nodiscard]] Subscription observe(std::function<void(const T &next)> observer) const {
        const auto id = m_nextId++;
        m_observers->emplace(id, std::move(observer));
        return Subscription(m_observers, id);
    }

private:
    T m_value{};
    std::shared_ptr<Observers> m_observers = std::make_shared<Observers>();
    mutable std::uint64_t m_nextId = 1;
};

}  // namespace tolvan::async
