/*
 * Holds the value that bindings read: attach() sets it silently, assign() signals a difference.
 */
#include "viewkit/ObservedProperty.h"

namespace tolvan::viewkit {

void ObservedProperty::attach(async::Subscription subscription, QVariant initial) {
    m_subscription = std::move(subscription);
    m_value = std::move(initial);
}

void ObservedProperty::assign(QVariant next) {
    if (next == m_value) return;
    // Stored before the signal, as slots read value().
    m_value = std::move(next);
    emit valueChanged();
}

}  // namespace tolvan::viewkit
