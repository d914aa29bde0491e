#pragma once
#include "async/Observable.h"
#include "viewkit/Variant.h"

#include <QObject>
#include <QVariant>

#include <memory>
#include <utility>

namespace tolvan::viewkit {

// One observable model value as a Qt property: `value` holds the value as a QVariant and
// `valueChanged` is emitted after each assignment that changes it, so a QML binding follows the
// model. Made by observe(); it observes its source while it lives, and may outlive the source's
// model once that stops assigning. Main thread only.
class ObservedProperty : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)
public:
    explicit ObservedProperty(QObject *parent = nullptr) : QObject(parent) {}

    QVariant value() const { return m_value; }

    // Keeps `subscription` for the property's life and takes `initial` as the value without a signal.
    void attach(async::Subscription subscription, QVariant initial);
    // Takes `next`; emits valueChanged when it differs from the value.
    void assign(QVariant next);

signals:
    void valueChanged();

private:
    QVariant m_value;
    async::Subscription m_subscription;
};

// A property that follows `source` (converted with `convert`, by default toVariant).
template <class T, async::Announce A, class Convert>
std::unique_ptr<ObservedProperty> observe(const async::Observable<T, A> &source, Convert convert,
                                          QObject *parent = nullptr) {
    auto property = std::make_unique<ObservedProperty>(parent);
    auto subscription =
        source.observe([target = property.get(), convert](const T &next) { target->assign(convert(next)); });
    // A Published value has just replayed itself; an Observable tells only later changes.
    property->attach(std::move(subscription), convert(source.value()));
    return property;
}
template <class T, async::Announce A>
std::unique_ptr<ObservedProperty> observe(const async::Observable<T, A> &source, QObject *parent = nullptr) {
    return observe(
        source, [](const T &value) { return toVariant(value); }, parent);
}

}  // namespace tolvan::viewkit
