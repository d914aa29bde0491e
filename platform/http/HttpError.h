#pragma once
#include <stdexcept>
#include <string>

namespace tolvan::http {

// Why an exchange produced no response. Callers retry on these classes, so each failure of the
// network belongs to exactly one. A stop of the caller's token is not among them: that is
// async::Cancelled.
class HttpError : public std::runtime_error {
public:
    enum class Kind {
        TimedOut,        // the request's time-out passed
        ConnectionLost,  // the connection closed before the response was complete
        CannotConnect,   // the connection was refused
        NotConnected,    // no usable network
        DnsFailure,      // the host name did not resolve
        Cancelled,       // the request was aborted, though not through the caller's token
        Tls,             // the TLS handshake failed or the certificate is not trusted
        Other,
    };
    HttpError(Kind kind, const std::string &detail);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

const char *kindName(HttpError::Kind kind);
// The description of the failure that a user is shown.
const char *userDescription(HttpError::Kind kind);

}  // namespace tolvan::http
