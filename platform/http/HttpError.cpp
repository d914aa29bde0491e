#include "http/HttpError.h"

#include "http/HttpRequest.h"

namespace tolvan::http {

HttpError::HttpError(Kind kind, const std::string &detail)
    : std::runtime_error(std::string(kindName(kind)) + ": " + detail), m_kind(kind) {}

const char *kindName(HttpError::Kind kind) {
    switch (kind) {
        case HttpError::Kind::TimedOut:
            return "timed out";
        case HttpError::Kind::ConnectionLost:
            return "connection lost";
        case HttpError::Kind::CannotConnect:
            return "cannot connect";
        case HttpError::Kind::NotConnected:
            return "not connected";
        case HttpError::Kind::DnsFailure:
            return "DNS failure";
        case HttpError::Kind::Cancelled:
            return "cancelled";
        case HttpError::Kind::Tls:
            return "TLS failure";
        case HttpError::Kind::Other:
            return "HTTP failure";
    }
    return "HTTP failure";
}

std::optional<QByteArray> lastHeader(const HttpHeaders &headers, const QByteArray &name) {
    std::optional<QByteArray> found;
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0) found = v;
    }
    return found;
}

}  // namespace tolvan::http
