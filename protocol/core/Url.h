#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::protocol {

// An absolute URL kept as its text. parse() accepts only what RFC 3986 allows in a URI: a
// scheme, only the characters of that grammar, percent signs followed by two hexadecimal
// digits, at most one "#", and, where "//" follows the scheme, a well-formed authority (an IPv6
// literal closed by "]", a port of digits only). Relative references and the empty string are
// rejected: records carry a URL's absolute text.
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
