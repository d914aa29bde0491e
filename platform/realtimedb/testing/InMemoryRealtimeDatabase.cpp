/*
 * Applies writes to an in-memory tree at once and reports everything else through queued calls on
 * this object. The three public writes share one path that checks the path, applies a pending
 * refusal, changes the tree, queues changed snapshots and then queues or holds the completion.
 * That order lets observers hear of a write before its completion runs. No callback runs inside
 * the call that caused it.
 */
#include "realtimedb/testing/InMemoryRealtimeDatabase.h"

#include <QMetaObject>
#include <QPointer>

namespace tolvan::realtimedb {

using protocol::splitPath;

void InMemoryRealtimeDatabase::write(const std::string &path, Completion completion,
                                     const std::function<void(std::vector<std::string> &)> &apply) {
    auto segments = splitPath(path);
    if (!segments) {
        return complete(std::move(completion),
                        std::make_exception_ptr(RealtimeDatabaseError(400, "Invalid path: " + path)));
    }
    // An invalid path fails before this, so it does not use up the refusal. The exchange clears
    // it, so the next valid write goes through.
    if (m_refusal) {
        return complete(std::move(completion), std::exchange(m_refusal, nullptr));
    }
    apply(*segments);
    notify();
    if (m_hold) {
        m_held.push_back(std::move(completion));
        return;
    }
    complete(std::move(completion), nullptr);
}

void InMemoryRealtimeDatabase::complete(Completion completion, std::exception_ptr error) {
    // With this object as context, Qt drops the call if the database is destroyed first.
    QMetaObject::invokeMethod(
        this, [completion = std::move(completion), error] { if (completion) completion(error); }, Qt::QueuedConnection);
}

// Queues held completions in write order. It leaves the hold on, so later writes are still held.
void InMemoryRealtimeDatabase::releaseCompletions() {
    while (!m_held.empty()) {
        complete(std::move(m_held.front()), nullptr);
        m_held.pop_front();
    }
}

void InMemoryRealtimeDatabase::setValue(const std::string &path, const Value &value, Completion completion) {
    write(path, std::move(completion), [&](std::vector<std::string> &at) { m_tree.set(at, value); });
}

void InMemoryRealtimeDatabase::updateChildren(const std::string &path, const Value &children, Completion completion) {
    write(path, std::move(completion), [&](std::vector<std::string> &at) { m_tree.update(at, children); });
}

void InMemoryRealtimeDatabase::removeValue(const std::string &path, Completion completion) {
    write(path, std::move(completion), [&](std::vector<std::string> &at) { m_tree.set(at, Value()); });
}

// Bypasses both the refusal and the hold; an invalid path is ignored.
void InMemoryRealtimeDatabase::put(const std::string &path, const Value &value) {
    if (const auto segments = splitPath(path)) {
        m_tree.set(*segments, value);
        notify();
    }
}

RealtimeDatabase::Handle InMemoryRealtimeDatabase::observeValue(const std::string &path, Observer observer) {
    const Handle handle = m_next++;
    // An invalid path does not fail here: it is observed as an empty segment list.
    const auto segments = splitPath(path).value_or(std::vector<std::string>{});
    const Value current = m_tree.at(segments);
    // Storing the current value as already delivered keeps notify() from queuing it again beside
    // the first snapshot below.
    m_observers[handle] = Watch{segments, std::move(observer), current};
    QPointer<InMemoryRealtimeDatabase> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, handle, current] {
            if (!self) return;
            const auto found = self->m_observers.find(handle);
            if (found != self->m_observers.end()) found->second.observer(current);
        },
        Qt::QueuedConnection);
    return handle;
}

void InMemoryRealtimeDatabase::removeObserver(Handle handle) { m_observers.erase(handle); }

void InMemoryRealtimeDatabase::notify() {
    for (auto &[handle, watch] : m_observers) {
        const Value now = m_tree.at(watch.path);
        // Compares with the last value queued, not the last one received: from 1, writes of 2, 2
        // and 3 queue 2 and 3.
        if (now == watch.last) continue;
        watch.last = now;
        QPointer<InMemoryRealtimeDatabase> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, handle = handle, now] {
                if (!self) return;
                // Looked up again on delivery, because the observer may have been removed while
                // the snapshot was queued.
                const auto found = self->m_observers.find(handle);
                if (found != self->m_observers.end()) found->second.observer(now);
            },
            Qt::QueuedConnection);
    }
}

}  // namespace tolvan::realtimedb
