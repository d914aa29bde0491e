#pragma once
#include <QString>

#include <exception>
#include <string>

namespace tolvan::hostservices::router {

// The failures of the router port mapping (UPnP discovery and control, and the coordinator),
// with their user-facing texts.
class NATPortMappingCoordinatorError : public std::exception {
public:
    enum class Case {
        automaticMappingUnavailable,  // upnpReason, gatewayReason
        portOwned,                    // port, transport
        requestFailed,                // detail
        gatewayNotFound,
        invalidGatewayDescription,
        privateAddressUnavailable,
        publicAddressUnavailable,
    };

    explicit NATPortMappingCoordinatorError(Case c);
    static NATPortMappingCoordinatorError automaticMappingUnavailable(QString upnpReason, QString gatewayReason);
    static NATPortMappingCoordinatorError portOwned(quint16 port, QString transport);
    static NATPortMappingCoordinatorError requestFailed(QString detail);

    Case errorCase() const { return m_case; }
    const QString &detail() const { return m_detail; }  // requestFailed
    quint16 port() const { return m_port; }              // portOwned
    const QString &transport() const { return m_transport; }
    const std::string &userText() const { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    Case m_case;
    QString m_detail;
    quint16 m_port = 0;
    QString m_transport;
    std::string m_text;
};

}  // namespace tolvan::hostservices::router
