#pragma once
#include "realtimedb/RealtimeDatabase.h"

#include <QObject>

#include <deque>
#include <map>
#include <optional>

namespace tolvan::realtimedb {

// The database in memory, for tests: writes apply at once, completions and snapshots arrive on
// later turns of the main loop, as from a server. Completions can be held back (a write that
// never completes until released) and writes refused.
class InMemoryRealtimeDatabase : public QObject, public RealtimeDatabase {
public:
    void setValue(const std::string &path, const Value &value, Completion completion) override;
    void updateChildren(const std::string &path, const Value &children, Completion completion) override;
    void removeValue(const std::string &path, Completion completion) override;
    Handle observeValue(const std::string &path, Observer observer) override;
    void removeObserver(Handle handle) override;

    // Writes still apply, but their completions wait for releaseCompletions().
    void holdCompletions(bool hold) { m_hold = hold; }
    void releaseCompletions();
    // The next write is refused with this error and changes nothing.
    void refuseNextWrite(std::exception_ptr error) { m_refusal = std::move(error); }
    // Sets a value without a completion, as another client would.
    void put(const std::string &path, const Value &value);

    const Value &root() const { return m_tree.root(); }
    std::size_t observerCount() const { return m_observers.size(); }

private:
    struct Watch {
        std::vector<std::string> path;
        Observer observer;
        Value last;
    };
    void write(const std::string &path, Completion completion, const std::function<void(std::vector<std::string> &)> &apply);
    void complete(Completion completion, std::exception_ptr error);
    void notify();

    protocol::RealtimeTree m_tree;
    std::map<Handle, Watch> m_observers;
    Handle m_next = 1;
    bool m_hold = false;
    std::exception_ptr m_refusal;
    std::deque<Completion> m_held;
};

}  // namespace tolvan::realtimedb
