#include "viewkit/ChangeAnnouncer.h"

#include <QMetaProperty>

namespace tolvan::viewkit {

ChangeAnnouncer::ChangeAnnouncer(QObject &presenter, QMetaMethod signal)
    : m_presenter(presenter), m_signal(std::move(signal)) {}

void ChangeAnnouncer::announce() {
    // The presenter's own meta-object, read here rather than at construction, where a member
    // of the presenter would still see it half made.
    const QMetaObject &meta = *m_presenter.metaObject();
    std::vector<QVariant> values;
    values.reserve(m_last.size());
    for (int i = 0; i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        if (property.hasNotifySignal() && property.notifySignal() == m_signal)
            values.push_back(property.read(&m_presenter));
    }
    if (m_announced && values == m_last) return;
    m_announced = true;
    m_last = std::move(values);
    m_signal.invoke(&m_presenter, Qt::DirectConnection);
}

}  // namespace tolvan::viewkit
