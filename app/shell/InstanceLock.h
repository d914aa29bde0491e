#pragma once
#include <QString>

namespace tolvan::shell {

// The per-user single-instance lock: an exclusive flock on a file in the user's runtime folder.
// The kernel releases it when the holder ends, however it ends, so a stale file or a reused
// process id never counts as a running instance. The descriptor is not inherited by children.
class InstanceLock {
public:
    enum class State {
        held,             // this process holds the lock
        otherInstance,    // another running process holds it
        failed,           // the file cannot be opened or locked: failure() says why
    };

    explicit InstanceLock(const QString &path);
    // Releases the lock.
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    State state() const { return m_state; }
    // Names the file and the reason; empty unless the lock failed.
    const QString &failure() const { return m_failure; }

    // "tolvan-remote.lock" in $XDG_RUNTIME_DIR (Qt's runtime location when that is unset).
    static QString defaultPath();

private:
    int m_fd = -1;
    State m_state = State::failed;
    QString m_failure;
};

}  // namespace tolvan::shell
