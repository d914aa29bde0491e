/*
 * Gives each kind of transport failure two wordings, a short one that starts the exception's
 * what() and a full sentence for users, and looks up response or request headers by name.
 */
#include "http/HttpError.h"

#include "http/HttpRequest.h"

namespace tolvan::http {

// A TimedOut error with the detail "GET /x" reads "timed out: GET /x". The kind is kept beside the
// text, so callers need not parse it.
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
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "HTTP failure";
}

const char *userDescription(HttpError::Kind kind) {
    switch (kind) {
        case HttpError::Kind::TimedOut:
            return "The request timed out.";
        case HttpError::Kind::ConnectionLost:
            return "The network connection was lost.";
        case HttpError::Kind::CannotConnect:
            return "Could not connect to the server.";
        case HttpError::Kind::NotConnected:
            return "The Internet connection appears to be offline.";
        case HttpError::Kind::DnsFailure:
            return "A server with the specified hostname could not be found.";
        case HttpError::Kind::Cancelled:
            return "The request was cancelled.";
        case HttpError::Kind::Tls:
            return "A secure connection to the server cannot be made.";
        case HttpError::Kind::Other:
            break;
    }
    return "The request could not be completed.";
}

// Scans to the end instead of stopping at the first match: with "A: 1" and then "a: 2", asking for
// "A" gives "2". A header with an empty value is found as empty, which differs from none.
std::optional<QByteArray> lastHeader(const HttpHeaders &headers, const QByteArray &name) {
    std::optional<QByteArray> found;
    for (const auto &[n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0) found = v;
    }
    return found;
}

}  // namespace tolvan::http
