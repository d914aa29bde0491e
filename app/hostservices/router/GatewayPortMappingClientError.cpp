/*
 * Turns each failure case into one finished sentence when the exception is constructed, so that
 * what() and userText() later only read a stored string.
 */
#include "hostservices/router/GatewayPortMappingClientError.h"

namespace tolvan::hostservices::router {

namespace {
QString textOf(GatewayPortMappingClientError::Case c, const QString &detail, quint16 port) {
    using Case = GatewayPortMappingClientError::Case;
    switch (c) {
        case Case::invalidResponse:
            return QStringLiteral("The automatic mapping service returned an invalid response: ") + detail;
        case Case::rejected:
            return QStringLiteral("The automatic mapping service rejected the request: ") + detail;
        case Case::certificatePortUnavailable:
            return QStringLiteral("The network assigned certificate port %1 instead of port 80.").arg(port);
        case Case::gatewayUnavailable:
            return QStringLiteral("The active network gateway is unavailable.");
        case Case::unsupported:
            return QStringLiteral("The active network does not support PCP or NAT-PMP.");
    }
    // Reached only by a value outside the enumerators.
    return {};
}
}  // namespace

// The text is built from m_detail because detail has been moved from by then; this relies on
// m_detail being declared before m_text, as members initialise in declaration order.
GatewayPortMappingClientError::GatewayPortMappingClientError(Case c, QString detail, quint16 port)
    : m_case(c), m_detail(std::move(detail)), m_port(port), m_text(textOf(c, m_detail, port).toStdString()) {}

}  // namespace tolvan::hostservices::router
