#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvan::input {

// The order in which an event poster's thread posts what it is given. Clicks, keys and text go
// in the order given. Text is typed as a job of its own that lets the pointer moves and scrolls
// queued right behind it go first, between two characters; pointer moves that wait one after
// another are merged into the last; and text, waiting or being typed, can be dropped. Any thread.
template <class Job>
class PostingQueue {
public:
    enum class Kind { ordered, text, move, scroll };
    struct Taken {
        Kind kind;
        Job job;
        std::uint64_t generation;  // of the text: dropped once dropText() moved past it
    };
    using TimePoint = std::chrono::steady_clock::time_point;

    void push(Kind kind, Job job) {
        {
            const std::lock_guard lock(m_mutex);
            if (kind == Kind::move && !m_entries.empty() && m_entries.back().kind == Kind::move) {
                m_entries.back().job = std::move(job);
            } else {
                m_entries.push_back({kind, std::move(job), m_generation});
            }
        }
        m_changed.notify_all();
    }

    // The next job, once there is one; none once stopped with nothing left.
    std::optional<Taken> take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopping || !m_entries.empty(); });
        if (m_entries.empty()) return std::nullopt;
        Taken next = std::move(m_entries.front());
        m_entries.pop_front();
        return next;
    }

    // For the text being typed under `generation`: none once it was dropped; else the moves and
    // scrolls that wait at the head of the queue, taken, after waiting until `until` (if given)
    // for one to come.
    std::optional<std::vector<Job>> overtaking(std::uint64_t generation, std::optional<TimePoint> until = {}) {
        std::unique_lock lock(m_mutex);
        if (until) {
            m_changed.wait_until(lock, *until, [&] { return generation != m_generation || headOvertakes(); });
        }
        if (generation != m_generation) return std::nullopt;
        std::vector<Job> jobs;
        while (headOvertakes()) {
            jobs.push_back(std::move(m_entries.front().job));
            m_entries.pop_front();
        }
        return jobs;
    }

    // Drops the text that waits, and the rest of the one being typed.
    void dropText() {
        {
            const std::lock_guard lock(m_mutex);
            ++m_generation;
            std::erase_if(m_entries, [](const Taken &e) { return e.kind == Kind::text; });
        }
        m_changed.notify_all();
    }

    // take() yields what is left, then none.
    void stop() {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
    }

private:
    bool headOvertakes() const {
        return !m_entries.empty() && (m_entries.front().kind == Kind::move || m_entries.front().kind == Kind::scroll);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Taken> m_entries;
    std::uint64_t m_generation = 0;
    bool m_stopping = false;
};

}  // namespace tolvan::input
