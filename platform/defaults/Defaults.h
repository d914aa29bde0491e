#pragma once
#include <QByteArray>
#include <QString>

#include <optional>

namespace tolvan::defaults {

// The application's user defaults: small typed values by key that survive restarts. A value read
// with another type than it was written with reads as none. Writes have no failure path. Main
// thread only.
class Defaults {
public:
    virtual ~Defaults() = default;

    virtual std::optional<QString> string(const QString &key) const = 0;
    virtual std::optional<bool> boolean(const QString &key) const = 0;
    virtual std::optional<QByteArray> data(const QString &key) const = 0;

    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBoolean(const QString &key, bool value) = 0;
    virtual void setData(const QString &key, const QByteArray &value) = 0;
    virtual void remove(const QString &key) = 0;
};

}  // namespace tolvan::defaults
