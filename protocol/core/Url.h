#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::protocol {

// A URL kept as its text. parse() accepts what RFC 3986 calls a URI reference: only the
// characters that grammar allows, percent signs followed by two hexadecimal digits, at most one
// "#", and a well-formed scheme when there is one. The empty string is rejected.
class Url {
public:
    static std::optional<Url> parse(std::string_view text);

    const std::string &text() const { return m_text; }
    friend bool operator==(const Url &, const Url &) = default;

private:
    explicit Url(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

}  // namespace tolvan::protocol
