#pragma once
#include <QString>
#include <QVariant>

#include <optional>
#include <string>

namespace tolvan::viewkit {

// A model value as QML reads it: std::string as QString, an absent optional as an invalid
// (undefined) variant, anything else as QVariant holds it.
template <class T>
QVariant toVariant(const T &value) {
    return QVariant::fromValue(value);
}
inline QVariant toVariant(const std::string &value) {
    return QString::fromStdString(value);
}
template <class T>
QVariant toVariant(const std::optional<T> &value) {
    return value ? toVariant(*value) : QVariant();
}

}  // namespace tolvan::viewkit
