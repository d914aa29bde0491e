/*
 * Turns bytes into Json values and Json values into typed ones, throwing DecodingError when either
 * step fails. parseJson checks nesting, then parses; an ObjectReader looks up members in the
 * result, and the header's decode<T> hands each one to the matching read function in detail.
 * JsonPath grows with every step down, so an error can name the place where it arose. ObjectReader
 * and readString give out references into the document, which therefore has to outlive them.
 */
#include "core/JsonCodec.h"

#include <charconv>
#include <cstdlib>

namespace tolvan::protocol {
namespace {

// Deeper documents are refused before parsing: nothing in the vocabulary nests beyond a few
// levels, and copying or writing a value recurses once per level.
constexpr int kMaxNesting = 128;

// Counts open brackets without parsing: 128 nested arrays pass and the 129th opener refuses the
// text. Stray closers can take depth below zero, but the parser rejects such text anyway.
bool nestsTooDeep(std::string_view bytes) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString) {
            // Skips the escaped character, so the quote in \" does not end the string and brackets
            // after it are still ignored.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::string jsonKind(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "a dictionary";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unsupported value";
    }
}

[[noreturn]] void throwDoesNotFit(const JsonPath &path, const Json &value, std::string_view typeName) {
    throw DecodingError(DecodingError::Kind::DataCorrupted, path,
                        "Parsed JSON number <" + dumpJson(value) + "> does not fit in " + std::string(typeName) + ".");
}

}  // namespace

// The dot is left out at the root: key("hosts") gives "hosts", index(2) then "hosts[2]", and
// key("lastSeenAt") then "hosts[2].lastSeenAt".
JsonPath JsonPath::key(std::string_view name) const {
    std::string text = m_text;
    if (!text.empty()) text.push_back('.');
    text.append(name);
    return JsonPath(std::move(text));
}

JsonPath JsonPath::index(std::size_t i) const { return JsonPath(m_text + "[" + std::to_string(i) + "]"); }

// The base class is built first and copies the description into what(); only afterwards is the
// description moved into its own member.
DecodingError::DecodingError(Kind kind, const JsonPath &path, std::string description)
    : std::runtime_error(path.describe() + ": " + description),
      m_kind(kind),
      m_path(path.text()),
      m_description(std::move(description)) {}

Json parseJson(std::string_view bytes) {
    if (nestsTooDeep(bytes)) {
        throw DecodingError(DecodingError::Kind::DataCorrupted, {}, "The given data nests too deeply.");
    }
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a failed parse comes back as a discarded value, which must be turned
    // into an error before anyone reads it.
    if (value.is_discarded()) {
        throw DecodingError(DecodingError::Kind::DataCorrupted, {}, "The given data was not valid JSON.");
    }
    return value;
}

std::string dumpJson(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Keeps a reference to value but its own copy of path, so a reader must not be built on a
// temporary Json that dies before it.
ObjectReader::ObjectReader(const Json &value, const JsonPath &path) : m_value(value), m_path(path) {
    if (!value.is_object()) detail::throwTypeMismatch(path, "a dictionary", value);
}

const Json *ObjectReader::find(std::string_view key) const {
    const auto it = m_value.find(key);
    return it == m_value.end() ? nullptr : &*it;
}

// With case names a and b, {"x":1,"b":{}} returns 1, while {"a":{},"b":{}} counts two and fails. A
// member whose value is null still counts here; keyedFields is what refuses it.
std::size_t keyedCase(const Json &value, const JsonPath &path, std::string_view typeName,
                      const std::vector<std::string_view> &caseNames) {
    if (!value.is_object()) detail::throwTypeMismatch(path, typeName, value);
    std::size_t found = caseNames.size();
    std::size_t count = 0;
    for (const auto &[key, member] : value.items()) {
        for (std::size_t i = 0; i < caseNames.size(); ++i) {
            if (key == caseNames[i]) {
                found = i;
                ++count;
            }
        }
    }
    if (count != 1) {
        throw DecodingError(DecodingError::Kind::TypeMismatch, path, "Invalid number of keys found, expected one.");
    }
    return found;
}

ObjectReader keyedFields(const Json &value, const JsonPath &path, std::string_view caseName) {
    const JsonPath at = path.key(caseName);
    // The result of find is dereferenced unchecked, so keyedCase must first have found caseName in
    // this same value.
    const Json &fields = *ObjectReader(value, path).find(caseName);
    // Tested here because the ObjectReader constructor would report null as ValueNotFound, not as
    // TypeMismatch.
    if (fields.is_null()) {
        throw DecodingError(DecodingError::Kind::TypeMismatch, at,
                            "Expected to decode a dictionary but found null instead.");
    }
    return ObjectReader(fields, at);
}

namespace detail {

void throwTypeMismatch(const JsonPath &path, std::string_view expected, const Json &found) {
    throw DecodingError(!found.is_null() ? DecodingError::Kind::TypeMismatch : DecodingError::Kind::ValueNotFound,
                        path, "Expected to decode " + std::string(expected) + " but found " + jsonKind(found) + " instead.");
}

std::int64_t readSigned(const Json &value, const JsonPath &path, std::int64_t min, std::int64_t max,
                        std::string_view typeName) {
    // Must come first: the parser stores integers without a minus sign as unsigned, and
    // is_number_integer is true for those too. Read as signed, 18446744073709551615 would turn
    // into -1 and pass the range check below.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) throwDoesNotFit(path, value, typeName);
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max) throwDoesNotFit(path, value, typeName);
        return v;
    }
    if (value.is_number_float()) {
        // A whole number written with a fraction part or exponent ("3.0", "1e2") is accepted. An
        // integer literal below the signed 64-bit range also arrives here, rounded: -2^63 as a
        // double may stand for -9223372036854775809, so it is refused (the exact literal -2^63
        // reads as an integer above).
        const double d = value.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d <= -9223372036854775808.0 || d >= 9223372036854775808.0) {
            throwDoesNotFit(path, value, typeName);
        }
        // The cast comes after the range test because converting a double outside the 64-bit range
        // is undefined. The narrower width is checked next: "4e4" becomes 40000, which a 16-bit
        // signed target refuses.
        const auto v = static_cast<std::int64_t>(d);
        if (v < min || v > max) throwDoesNotFit(path, value, typeName);
        return v;
    }
    throwTypeMismatch(path, typeName, value);
}

std::uint64_t readUnsigned(const Json &value, const JsonPath &path, std::uint64_t max, std::string_view typeName) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max) throwDoesNotFit(path, value, typeName);
        return v;
    }
    // Has to follow the unsigned branch, since this test is true for unsigned storage as well and
    // would refuse every integer.
    if (value.is_number_integer()) throwDoesNotFit(path, value, typeName);  // negative
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The upper bound is 2^64 itself, excluded, because the largest 64-bit value has no exact
        // double and rounds up to it. "-0.0" is not below zero and reads as 0.
        if (!std::isfinite(d) || d != std::trunc(d) || d < 0.0 || d >= 18446744073709551616.0) {
            throwDoesNotFit(path, value, typeName);
        }
        const auto v = static_cast<std::uint64_t>(d);
        if (v > max) throwDoesNotFit(path, value, typeName);
        return v;
    }
    throwTypeMismatch(path, typeName, value);
}

double readDouble(const Json &value, const JsonPath &path) {
    if (!value.is_number()) throwTypeMismatch(path, "Double", value);
    // Integers are accepted too, so 5 reads as 5.0; beyond 2^53 they may be rounded.
    const double d = value.get<double>();
    if (!std::isfinite(d)) throwDoesNotFit(path, value, "Double");
    return d;
}

float readFloat(const Json &value, const JsonPath &path) {
    const double d = readDouble(value, path);
    // Checked before the cast, which is undefined for a double beyond the float range. Lost
    // precision is no error: the value is rounded to a float.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) throwDoesNotFit(path, value, "Float");
    return static_cast<float>(d);
}

// Goes through text: a direct cast of 0.1f gives 0.10000000149011612, whereas to_chars yields the
// shortest form "0.1", which strtod reads as the double 0.1. Infinity and NaN are only cast.
double widenFloat(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{}) return static_cast<double>(value);
    *end = '\0';
    return std::strtod(buffer, nullptr);
}

const std::string &readString(const Json &value, const JsonPath &path) {
    if (!value.is_string()) throwTypeMismatch(path, "String", value);
    return value.get_ref<const std::string &>();
}

}  // namespace detail
}  // namespace tolvan::protocol
