/*
 * Chooses the router and search addresses and applies the loopback rule each time one is asked
 * for, so a caller gets an address or an exception. A gateway in the settings wins, and the
 * routing table is consulted only without one.
 */
#include "hostservices/router/RouterAccess.h"

#include "hostservices/router/RouterAccessError.h"
#include "net/GatewayAddressSource.h"

namespace tolvan::hostservices::router {

RouterAccess::RouterAccess(RouterSettings settings, const net::GatewayAddressSource &routes)
    : m_settings(std::move(settings)), m_routes(routes) {}

std::optional<QHostAddress> RouterAccess::gateway() const {
    const std::optional<QHostAddress> gateway = m_settings.gatewayAddress ? m_settings.gatewayAddress
                                                                          : m_routes.defaultGateway();
    // No gateway is returned as none without a check, so callers must handle it apart from a
    // refusal, which is thrown.
    if (gateway) checkGateway(*gateway);
    return gateway;
}

void RouterAccess::checkGateway(const QHostAddress &gateway) const {
    if (!m_settings.allowRealRouter && !gateway.isLoopback()) {
        throw RouterAccessError(RouterAccessError::Case::gatewayRefused, gateway);
    }
}

QHostAddress RouterAccess::discoveryAddress() const {
    if (!m_settings.allowRealRouter && !m_settings.discoveryAddress.isLoopback()) {
        throw RouterAccessError(RouterAccessError::Case::discoveryRefused, m_settings.discoveryAddress);
    }
    return m_settings.discoveryAddress;
}

void RouterAccess::check() const {
    (void)gateway();
    (void)discoveryAddress();
}

}  // namespace tolvan::hostservices::router
