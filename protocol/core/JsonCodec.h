#pragma once
// The one JSON layer of the wire vocabulary. Every record reads and writes itself through these
// helpers, so the reading rules hold everywhere alike:
// - a required member must be present and not null; an optional member may be absent or null
//   (both read as none) and is left out on writing, never written as null;
// - nothing is defaulted, unknown members are ignored, one failure fails the whole read;
// - integers are read exactly within their width (the whole unsigned 64-bit range included);
//   a fraction or a value out of range fails;
// - a failure names the path of the failing member, for example "hosts[2].lastSeenAt".
//
// A record type T takes part by declaring
//     static T fromJson(const Json &value, const JsonPath &path);   // when it can be read
//     Json toJson() const;                                          // when it can be written
// and a raw-string enumeration E by specialising EnumStrings<E> (see below).
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ServiceDate.h"
#include "core/Url.h"
#include "core/Uuid.h"

namespace tolvan::protocol {

using Json = nlohmann::ordered_json;  // keeps members in the order they were written

// The position of a value inside a JSON document, as text: "" for the root, then ".key" and "[i]".
class JsonPath {
public:
    JsonPath() = default;
    JsonPath key(std::string_view name) const;
    JsonPath index(std::size_t i) const;
    const std::string &text() const { return m_text; }
    std::string describe() const { return m_text.empty() ? "(root)" : m_text; }
private:
    explicit JsonPath(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

// Why a read failed: the four kinds a JSON reader tells apart.
class DecodingError : public std::runtime_error {
public:
    enum class Kind { TypeMismatch, KeyNotFound, ValueNotFound, DataCorrupted };
    DecodingError(Kind kind, const JsonPath &path, std::string description);
    Kind kind() const { return m_kind; }
    const std::string &path() const { return m_path; }
    const std::string &description() const { return m_description; }
private:
    Kind m_kind;
    std::string m_path;
    std::string m_description;
};

// Parses bytes as JSON; invalid JSON (including invalid UTF-8) is DataCorrupted at the root.
Json parseJson(std::string_view bytes);
// Compact JSON text. Never throws: invalid UTF-8 in a string is replaced, not rejected.
std::string dumpJson(const Json &value);

// Name table of a raw-string enumeration: specialise with
//     static constexpr std::array values{std::pair{E::a, std::string_view("a")}, ...};
//     static constexpr std::string_view typeName = "E";
template <class E>
struct EnumStrings;

template <class E>
concept RawStringEnum = std::is_enum_v<E> && requires { EnumStrings<E>::values; EnumStrings<E>::typeName; };

// The case whose raw value is exactly `raw` (case-sensitive), or none.
template <RawStringEnum E>
std::optional<E> enumFromRaw(std::string_view raw) {
    for (const auto &[value, name] : EnumStrings<E>::values) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

template <RawStringEnum E>
std::string_view rawValue(E value) {
    for (const auto &[v, name] : EnumStrings<E>::values) {
        if (v == value) return name;
    }
    return {};
}

template <class T>
concept ReadableRecord = requires(const Json &j, const JsonPath &p) {
    { T::fromJson(j, p) } -> std::same_as<T>;
};
template <class T>
concept WritableRecord = requires(const T &t) {
    { t.toJson() } -> std::same_as<Json>;
};

namespace detail {
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type { using Element = T; };
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] void throwTypeMismatch(const JsonPath &path, std::string_view expected, const Json &found);
std::int64_t readSigned(const Json &value, const JsonPath &path, std::int64_t min, std::int64_t max, std::string_view typeName);
std::uint64_t readUnsigned(const Json &value, const JsonPath &path, std::uint64_t max, std::string_view typeName);
double readDouble(const Json &value, const JsonPath &path);
float readFloat(const Json &value, const JsonPath &path);
// A float widened so that it prints in its shortest form (0.1f is written as 0.1).
double widenFloat(float value);
const std::string &readString(const Json &value, const JsonPath &path);
}  // namespace detail

// Reads one value of type T at `path`. The value must not be null.
template <class T>
T decode(const Json &value, const JsonPath &path) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) detail::throwTypeMismatch(path, "Bool", value);
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::readString(value, path);
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::readDouble(value, path);
    } else if constexpr (std::is_same_v<T, float>) {
        return detail::readFloat(value, path);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<T>(detail::readSigned(value, path, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max(), "signed integer"));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return static_cast<T>(detail::readUnsigned(value, path, std::numeric_limits<T>::max(), "unsigned integer"));
    } else if constexpr (std::is_same_v<T, Uuid>) {
        auto uuid = Uuid::parse(detail::readString(value, path));
        if (!uuid) throw DecodingError(DecodingError::Kind::DataCorrupted, path, "Attempted to decode UUID from invalid UUID string.");
        return *uuid;
    } else if constexpr (std::is_same_v<T, ServiceDate>) {
        auto date = ServiceDate::parse(detail::readString(value, path));
        if (!date) throw DecodingError(DecodingError::Kind::DataCorrupted, path, "Invalid service timestamp");
        return *date;
    } else if constexpr (std::is_same_v<T, Url>) {
        auto url = Url::parse(detail::readString(value, path));
        if (!url) throw DecodingError(DecodingError::Kind::DataCorrupted, path, "Invalid URL string.");
        return *url;
    } else if constexpr (RawStringEnum<T>) {
        const std::string &raw = detail::readString(value, path);
        auto e = enumFromRaw<T>(raw);
        if (!e) {
            throw DecodingError(DecodingError::Kind::DataCorrupted, path,
                                "Cannot initialize " + std::string(EnumStrings<T>::typeName) +
                                    " from invalid String value " + raw);
        }
        return *e;
    } else if constexpr (detail::IsVector<T>::value) {
        using Element = typename detail::IsVector<T>::Element;
        if (!value.is_array()) detail::throwTypeMismatch(path, "Array", value);
        T out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            const JsonPath at = path.index(i);
            if (value[i].is_null()) {
                throw DecodingError(DecodingError::Kind::ValueNotFound, at, "Cannot get value: found null");
            }
            out.push_back(decode<Element>(value[i], at));
        }
        return out;
    } else if constexpr (ReadableRecord<T>) {
        return T::fromJson(value, path);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
}

// Writes one value of type T.
template <class T>
Json encode(const T &value) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double> ||
                  std::is_integral_v<T>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return Json(detail::widenFloat(value));
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return Json(value.toString());
    } else if constexpr (std::is_same_v<T, ServiceDate>) {
        return Json(value.toString());
    } else if constexpr (std::is_same_v<T, Url>) {
        return Json(value.text());
    } else if constexpr (RawStringEnum<T>) {
        return Json(std::string(rawValue(value)));
    } else if constexpr (detail::IsVector<T>::value) {
        Json out = Json::array();
        for (const auto &element : value) out.push_back(encode(element));
        return out;
    } else if constexpr (WritableRecord<T>) {
        return value.toJson();
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this type");
    }
}

// Reads the members of one JSON object. The constructor fails unless the value is an object.
class ObjectReader {
public:
    ObjectReader(const Json &value, const JsonPath &path);

    template <class T>
    T required(std::string_view key) const {
        const JsonPath at = m_path.key(key);
        const Json *member = find(key);
        if (!member) {
            throw DecodingError(DecodingError::Kind::KeyNotFound, at,
                                "No value associated with key \"" + std::string(key) + "\".");
        }
        if (member->is_null()) {
            throw DecodingError(DecodingError::Kind::ValueNotFound, at, "Cannot get value: found null");
        }
        return decode<T>(*member, at);
    }

    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json *member = find(key);
        if (!member || member->is_null()) return std::nullopt;
        return decode<T>(*member, m_path.key(key));
    }

    const Json *find(std::string_view key) const;
    const JsonPath &path() const { return m_path; }

private:
    const Json &m_value;
    JsonPath m_path;
};

// Builds one JSON object member by member, in the order the members are added.
class ObjectWriter {
public:
    template <class T>
    ObjectWriter &add(std::string_view key, const T &value) {
        m_object[std::string(key)] = encode(value);
        return *this;
    }
    template <class T>
    ObjectWriter &add(std::string_view key, const std::optional<T> &value) {
        if (value) m_object[std::string(key)] = encode(*value);
        return *this;
    }
    Json take() { return std::move(m_object); }

private:
    Json m_object = Json::object();
};

// Keyed enumerations (a case with payload): an object with exactly one member that names a case.
// Returns the index into `caseNames` of that member; other members are ignored. Fails with
// "Invalid number of keys found, expected one." when no member, or more than one, names a case.
std::size_t keyedCase(const Json &value, const JsonPath &path, std::string_view typeName,
                      const std::vector<std::string_view> &caseNames);
// The fields of the case member `caseName` that keyedCase found. Its value must be an object:
// any other value, null included, is a type mismatch.
ObjectReader keyedFields(const Json &value, const JsonPath &path, std::string_view caseName);

}  // namespace tolvan::protocol
