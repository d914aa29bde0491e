#pragma once
#include <QHostAddress>

#include <exception>
#include <string>

namespace tolvan::hostservices::router {

// The router step was asked to reach an address that the settings do not allow. Not a failure
// of the router: the step refuses before it sends anything.
class RouterAccessError : public std::exception {
public:
    enum class Case { gatewayRefused, discoveryRefused };

    RouterAccessError(Case c, const QHostAddress &address);

    Case errorCase() const { return m_case; }
    const QHostAddress &address() const { return m_address; }
    const std::string &userText() const { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    Case m_case;
    QHostAddress m_address;
    std::string m_text;
};

}  // namespace tolvan::hostservices::router
