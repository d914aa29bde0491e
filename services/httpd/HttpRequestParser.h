#pragma once
#include "httpd/HttpLimits.h"
#include "httpd/HttpRequest.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::httpd {

// Reads one request from the front of a buffer. Only bodies with Content-Length are taken;
// a request the server cannot read safely is refused with the status it should be answered with.
class HttpRequestParser {
public:
    struct Failure {
        int status;
        std::string reason;
    };
    struct Result {
        std::optional<HttpRequest> request;  // set when a whole request was read
        std::size_t consumed = 0;            // bytes of the buffer that request took
        std::optional<Failure> failure;      // set when the buffer cannot start a valid request
    };

    explicit HttpRequestParser(HttpLimits limits = {}) : m_limits(limits) {}

    // Neither request nor failure: more bytes are needed.
    Result parse(std::string_view buffer) const;

private:
    HttpLimits m_limits;
};

}  // namespace tolvan::httpd
