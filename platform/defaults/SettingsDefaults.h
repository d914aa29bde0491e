#pragma once
#include "defaults/Defaults.h"

#include <QSettings>

namespace tolvan::defaults {

// User defaults in an INI file through QSettings; every write is flushed at once, so a value
// set before a crash is there after it.
class SettingsDefaults final : public Defaults {
public:
    // The file at `path`; by default the application's own settings file of the user.
    explicit SettingsDefaults(const QString &path = defaultPath());
    static QString defaultPath();

    std::optional<QString> string(const QString &key) const override;
    std::optional<bool> boolean(const QString &key) const override;
    std::optional<QByteArray> data(const QString &key) const override;

    void setString(const QString &key, const QString &value) override;
    void setBoolean(const QString &key, bool value) override;
    void setData(const QString &key, const QByteArray &value) override;
    void remove(const QString &key) override;

private:
    void write(const QString &key, const QVariant &value);
    mutable QSettings m_settings;
};

}  // namespace tolvan::defaults
