#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tolvan::controlplane {

// A refused request: the HTTP status and the reason the client is shown, sent as {"reason": ...};
// and for a refusal that ends, the seconds after which to ask again, sent as "Retry-After".
class ControlPlaneError : public std::runtime_error {
public:
    ControlPlaneError(int status, const std::string &reason, std::int64_t retryAfterSeconds = 0)
        : std::runtime_error(reason), m_status(status), m_retryAfterSeconds(retryAfterSeconds) {}
    int status() const { return m_status; }
    std::string reason() const { return what(); }
    std::int64_t retryAfterSeconds() const { return m_retryAfterSeconds; }

private:
    int m_status;
    std::int64_t m_retryAfterSeconds;
};

}  // namespace tolvan::controlplane
