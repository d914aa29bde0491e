#include "httpd/HttpRequestParser.h"

#include <algorithm>
#include <cctype>

namespace tolvan::httpd {
namespace {

bool isTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Visible ASCII only: a target with blanks, controls or raw non-ASCII bytes is not origin-form.
bool isTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

HttpRequestParser::Result fail(int status, std::string reason) {
    HttpRequestParser::Result r;
    r.failure = HttpRequestParser::Failure{status, std::move(reason)};
    return r;
}

}  // namespace

HttpRequestParser::Result HttpRequestParser::parse(std::string_view buffer) const {
    const auto headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        if (buffer.size() > m_limits.maxHeadBytes) return fail(431, "The request head is too large.");
        return {};
    }
    if (headEnd + 4 > m_limits.maxHeadBytes) return fail(431, "The request head is too large.");

    std::string_view head = buffer.substr(0, headEnd);
    auto nextLine = [&head]() {
        const auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
        return line;
    };

    HttpRequest request;
    const std::string_view requestLine = nextLine();
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) {
        return fail(400, "The request line is malformed.");
    }
    const std::string_view method = requestLine.substr(0, sp1);
    const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine.substr(sp2 + 1);
    if (!isToken(method)) return fail(400, "The request method is malformed.");
    if (target.empty() || target.front() != '/' || !std::all_of(target.begin(), target.end(), isTargetChar)) {
        return fail(400, "The request target is malformed.");
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail(505, "Only HTTP/1.1 is supported.");
    request.method = method;
    request.target = target;
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string_view::npos) request.query = target.substr(question + 1);

    while (!head.empty()) {
        const std::string_view line = nextLine();
        if (line.empty() || line.front() == ' ' || line.front() == '\t') {
            return fail(400, "A request header is malformed.");
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return fail(400, "A request header is malformed.");
        }
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
            return fail(400, "A request header is malformed.");
        }
        request.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }

    if (request.header("transfer-encoding")) return fail(501, "Chunked request bodies are not supported.");
    std::size_t bodyLength = 0;
    int lengthHeaders = 0;
    for (const auto &[name, value] : request.headers) {
        if (name != "content-length") continue;
        if (++lengthHeaders > 1) return fail(400, "The request has more than one Content-Length.");
        if (value.empty() || value.size() > 12 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return fail(400, "The Content-Length is malformed.");
        }
        bodyLength = std::stoull(value);
    }
    if (bodyLength > m_limits.maxBodyBytes) return fail(413, "The request body is too large.");

    const std::size_t bodyStart = headEnd + 4;
    if (buffer.size() < bodyStart + bodyLength) return {};
    request.body = buffer.substr(bodyStart, bodyLength);

    const std::string connection = lower(request.header("connection").value_or(""));
    request.keepAlive = version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";

    Result r;
    r.request = std::move(request);
    r.consumed = bodyStart + bodyLength;
    return r;
}

}  // namespace tolvan::httpd
