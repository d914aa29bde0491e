/*
 * Keeps the values in a map of variants, where the alternative held records the type a value was
 * written with. The getters share one lookup that compares this type, and a setter replaces
 * whatever the key held, its type included.
 */
#pragma once
#include "defaults/Defaults.h"

#include <map>
#include <variant>

namespace tolvan::defaults {

// User defaults in memory, typed like the real ones.
class InMemoryDefaults final : public Defaults {
public:
    std::optional<QString> string(const QString &key) const override { return get<QString>(key); }
    std::optional<bool> boolean(const QString &key) const override { return get<bool>(key); }
    std::optional<QByteArray> data(const QString &key) const override { return get<QByteArray>(key); }

    void setString(const QString &key, const QString &value) override { m_values[key] = value; }
    void setBoolean(const QString &key, bool value) override { m_values[key] = value; }
    void setData(const QString &key, const QByteArray &value) override { m_values[key] = value; }
    void remove(const QString &key) override { m_values.erase(key); }

    // True for a value of any type, so it tells a key read with the wrong type from one that is
    // absent.
    bool contains(const QString &key) const { return m_values.contains(key); }

private:
    template <class T>
    std::optional<T> get(const QString &key) const {
        const auto it = m_values.find(key);
        // After setString(key, "true"), get<bool> finds the entry but returns none, without
        // converting.
        if (it == m_values.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
        return std::get<T>(it->second);
    }
    std::map<QString, std::variant<QString, bool, QByteArray>> m_values;
};

}  // namespace tolvan::defaults
