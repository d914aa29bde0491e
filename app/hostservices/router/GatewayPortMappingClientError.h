/*
 * An exception that carries its case, an optional detail and port, and a text fixed at
 * construction, so catching code can branch on the case or show the text as it is.
 */
#pragma once
#include <QString>

#include <exception>
#include <string>

namespace tolvan::hostservices::router {

// The failures of the PCP / NAT-PMP client, with their user-facing texts.
class GatewayPortMappingClientError : public std::exception {
public:
    enum class Case { invalidResponse, rejected, certificatePortUnavailable, gatewayUnavailable, unsupported };

    explicit GatewayPortMappingClientError(Case c, QString detail = {}, quint16 port = 0);

    // Both factories exist for the cases whose text ends with the detail.
    static GatewayPortMappingClientError invalidResponse(QString detail) { return GatewayPortMappingClientError(Case::invalidResponse, detail); }
    static GatewayPortMappingClientError rejected(QString detail) { return GatewayPortMappingClientError(Case::rejected, detail); }

    Case errorCase() const { return m_case; }
    const QString &detail() const { return m_detail; }
    quint16 port() const { return m_port; }
    const std::string &userText() const { return m_text; }
    // The pointer stays valid only as long as this exception object.
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    Case m_case;
    QString m_detail;
    quint16 m_port;
    std::string m_text;
};

}  // namespace tolvan::hostservices::router
