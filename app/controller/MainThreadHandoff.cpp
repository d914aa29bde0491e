#include "controller/MainThreadHandoff.h"

#include <QMetaObject>

namespace tolvan::controller {

MainThreadHandoff::MainThreadHandoff() : m_target(std::make_shared<Target>()) {
    m_target->context = &m_context;
}

MainThreadHandoff::~MainThreadHandoff() {
    // A post in progress on another thread ends before the context goes; the context's
    // destruction then drops what is still queued for it.
    const std::lock_guard lock(m_target->mutex);
    m_target->context = nullptr;
}

MainThreadHandoff::Post MainThreadHandoff::poster() const {
    return [target = m_target](std::function<void()> call) {
        const std::lock_guard lock(target->mutex);
        if (!target->context) return;
        QMetaObject::invokeMethod(target->context, std::move(call), Qt::QueuedConnection);
    };
}

}  // namespace tolvan::controller
