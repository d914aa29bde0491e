#include "httpd/HttpRequest.h"

namespace tolvan::httpd {

std::optional<std::string> HttpRequest::header(std::string_view lowerName) const {
    for (const auto &[name, value] : headers) {
        if (name == lowerName) return value;
    }
    return std::nullopt;
}

std::vector<std::string_view> HttpRequest::pathSegments() const {
    std::vector<std::string_view> segments;
    std::string_view rest(path);
    if (rest.empty() || rest.front() != '/') return segments;
    rest.remove_prefix(1);
    for (;;) {
        const auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace tolvan::httpd
