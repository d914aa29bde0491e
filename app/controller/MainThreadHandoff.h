#pragma once
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace tolvan::controller {

// Hands calls made on other threads (a track's render thread) to the main thread while its
// owner lives. A poster may outlive the owner: once the owner is gone, posts are dropped, also
// those queued but not yet run. Made and destroyed on the main thread.
class MainThreadHandoff {
public:
    // Runs `call` on the main thread on a later turn of its loop, unless the owner goes first.
    using Post = std::function<void(std::function<void()> call)>;

    MainThreadHandoff();
    ~MainThreadHandoff();
    MainThreadHandoff(const MainThreadHandoff &) = delete;
    MainThreadHandoff &operator=(const MainThreadHandoff &) = delete;

    // A poster for any thread; it keeps nothing of the owner alive.
    Post poster() const;

private:
    struct Target {
        std::mutex mutex;
        QObject *context = nullptr;  // none once the owner is gone
    };
    QObject m_context;
    std::shared_ptr<Target> m_target;
};

}  // namespace tolvan::controller
