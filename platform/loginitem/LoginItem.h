#pragma once
#include <stdexcept>
#include <string>

namespace tolvan::loginitem {

// The registration of a program that the desktop session starts at login.
enum class LoginItemStatus {
    notRegistered,
    enabled,
    notFound,  // registered, but the program it starts is not there
};

// A registration or unregistration that failed, with the system's description.
class LoginItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One login item of this application: its status, its registration, and whether its program runs
// for this user. Main thread only.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Reads the status afresh; never fails (unreadable counts as not registered).
    virtual LoginItemStatus status() = 0;
    // Registers the item, replacing a previous registration; throws LoginItemError.
    virtual void registerItem() = 0;
    // Removes the registration; nothing to remove is no failure. Throws LoginItemError.
    virtual void unregisterItem() = 0;
    // Whether a process of this user runs the item's program; false when that cannot be found out.
    virtual bool isRunning() = 0;
};

}  // namespace tolvan::loginitem
