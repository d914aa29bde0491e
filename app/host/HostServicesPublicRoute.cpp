/*
 * Passes each call of the public route on to one of three host-service objects: route, certificate
 * check or route command. It adds no checks or error handling, so results and exceptions reach the
 * caller as they are.
 */
#include "host/HostServicesPublicRoute.h"

#include "hostservices/CaddyCertificateCheck.h"
#include "hostservices/CaddyRoute.h"
#include "hostservices/HostServicesRoute.h"

namespace tolvan::host {

HostServicesPublicRoute::HostServicesPublicRoute(hostservices::CaddyRoute &caddyRoute,
                                                 hostservices::CaddyCertificateCheck &certificates,
                                                 hostservices::HostServicesRoute &servicesRoute)
    : m_caddyRoute(caddyRoute), m_certificates(certificates), m_servicesRoute(servicesRoute) {}

// Not a coroutine: it returns the callee's own task, and the moved arguments belong to that task.
QCoro::Task<> HostServicesPublicRoute::ensureCaddyRoute(std::stop_token stop, std::string publicURL,
                                                        std::optional<std::string> revision) {
    return m_caddyRoute.ensureCaddyRoute(std::move(stop), std::move(publicURL), std::move(revision));
}

bool HostServicesPublicRoute::caddyCertificateNeedsRenewal(const std::string &host, std::chrono::seconds within) {
    return m_certificates.caddyCertificateNeedsRenewal(host, within);
}

// The precondition is handed on without being evaluated here. Both addresses are QString and both
// ports share a type, so swapped arguments would still compile.
QCoro::Task<> HostServicesPublicRoute::applyHostServicesRoute(
    std::stop_token stop, QString publicIPv4, QString privateIPv4, std::uint16_t liveKitTCPPort,
    std::uint16_t liveKitUDPPort, hostservices::HostServiceControl::CommandPrecondition precondition) {
    return m_servicesRoute.applyHostServicesRoute(std::move(stop), std::move(publicIPv4), std::move(privateIPv4),
                                                  liveKitTCPPort, liveKitUDPPort, std::move(precondition));
}

}  // namespace tolvan::host
