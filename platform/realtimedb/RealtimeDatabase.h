#pragma once
#include "core/RealtimeTree.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace tolvan::realtimedb {

using Value = protocol::RealtimeValue;

// A write or an observer that the database refused, with its status and the service's text.
class RealtimeDatabaseError : public std::runtime_error {
public:
    RealtimeDatabaseError(int status, const std::string &text) : std::runtime_error(text), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};

// The realtime database, addressed by slash-separated paths below its root. Every callback
// arrives on the main thread; every call is made there.
class RealtimeDatabase {
public:
    // Called once: with none on success, else with the database's error.
    using Completion = std::function<void(std::exception_ptr error)>;
    // Called with the value at the observed path: once at once, then after every change.
    using Observer = std::function<void(const Value &snapshot)>;
    using Handle = std::uint64_t;

    virtual ~RealtimeDatabase() = default;
    // Replaces the value at `path`.
    virtual void setValue(const std::string &path, const Value &value, Completion completion) = 0;
    // Writes each child of `children` below `path`, leaving the others alone; a key may hold
    // "/" to address a deeper child.
    virtual void updateChildren(const std::string &path, const Value &children, Completion completion) = 0;
    virtual void removeValue(const std::string &path, Completion completion) = 0;
    virtual Handle observeValue(const std::string &path, Observer observer) = 0;
    // Removing a handle that is gone does nothing.
    virtual void removeObserver(Handle handle) = 0;
};

}  // namespace tolvan::realtimedb
