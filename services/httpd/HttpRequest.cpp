#include "httpd/HttpRequest.h"

#include <algorithm>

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

bool HttpRequest::forwarded() const {
    return header("x-tolvan-remote-forwarded") || header("x-forwarded-for") || header("forwarded");
}

std::string HttpRequest::sourceAddress(const std::vector<std::string> &trustedProxies) const {
    if (std::find(trustedProxies.begin(), trustedProxies.end(), peerAddress) == trustedProxies.end()) return peerAddress;
    // The proxy appends what it saw; several headers of the name make one list.
    std::string last;
    for (const auto &[name, value] : headers) {
        if (name != "x-forwarded-for") continue;
        const auto comma = value.rfind(',');
        auto entry = value.substr(comma == std::string::npos ? 0 : comma + 1);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        last = entry;
    }
    return last.empty() ? peerAddress : last;
}

}  // namespace tolvan::httpd
