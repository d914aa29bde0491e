/*
 * Stores typed values in an INI file. Strings and booleans share the text type there, so they are
 * written with a prefix that the readers check and strip; byte arrays are recognized by their
 * QVariant type instead. Each setter goes through write(), which, like remove(), syncs the file
 * before returning.
 */
#include "defaults/SettingsDefaults.h"

#include <QStandardPaths>

namespace tolvan::defaults {
namespace {

// Values are stored with a type prefix, so that a read with the wrong type is told apart from
// a value that merely looks like another type ("true" stored as a string stays a string).
const QString kStringPrefix = QStringLiteral("s:");
const QString kBooleanPrefix = QStringLiteral("b:");

// A missing key gives an invalid QVariant, which fails the type check and reads as none. A stored
// "s:true" yields "true" for the prefix "s:" and none for "b:".
std::optional<QString> prefixed(const QVariant &value, const QString &prefix) {
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    const auto text = value.toString();
    if (!text.startsWith(prefix)) return std::nullopt;
    return text.mid(prefix.size());
}

}  // namespace

SettingsDefaults::SettingsDefaults(const QString &path) : m_settings(path, QSettings::IniFormat) {}

QString SettingsDefaults::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tolvan-remote/defaults.ini");
}

std::optional<QString> SettingsDefaults::string(const QString &key) const {
    return prefixed(m_settings.value(key), kStringPrefix);
}

std::optional<bool> SettingsDefaults::boolean(const QString &key) const {
    const auto text = prefixed(m_settings.value(key), kBooleanPrefix);
    // None equals neither text, so a missing value, one of another type and an unknown word after
    // "b:" all end in none.
    if (text == QStringLiteral("true")) return true;
    if (text == QStringLiteral("false")) return false;
    return std::nullopt;
}

std::optional<QByteArray> SettingsDefaults::data(const QString &key) const {
    const auto value = m_settings.value(key);
    // QSettings marks byte arrays in the INI file itself and restores them with their type, so
    // they need no prefix.
    if (value.typeId() != QMetaType::QByteArray) return std::nullopt;
    return value.toByteArray();
}

void SettingsDefaults::setString(const QString &key, const QString &value) { write(key, kStringPrefix + value); }

void SettingsDefaults::setBoolean(const QString &key, bool value) {
    write(key, kBooleanPrefix + (value ? QStringLiteral("true") : QStringLiteral("false")));
}

void SettingsDefaults::setData(const QString &key, const QByteArray &value) { write(key, value); }

void SettingsDefaults::remove(const QString &key) {
    m_settings.remove(key);
    m_settings.sync();
}

void SettingsDefaults::write(const QString &key, const QVariant &value) {
    m_settings.setValue(key, value);
    m_settings.sync();
}

}  // namespace tolvan::defaults
