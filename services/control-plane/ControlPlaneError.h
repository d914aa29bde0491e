#pragma once
#include <stdexcept>
#include <string>

namespace tolvan::controlplane {

// A refused request: the HTTP status and the reason the client is shown, sent as {"reason": ...}.
class ControlPlaneError : public std::runtime_error {
public:
    ControlPlaneError(int status, const std::string &reason) : std::runtime_error(reason), m_status(status) {}
    int status() const { return m_status; }
    std::string reason() const { return what(); }

private:
    int m_status;
};

}  // namespace tolvan::controlplane
