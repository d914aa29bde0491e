/*
 * Gives code that knows only the PublicRoute interface access to the host services behind it, with
 * one collaborator per method.
 */
#pragma once
#include "host/PublicRoute.h"

namespace tolvan::hostservices {
// Declarations are enough because the class holds only references; the source file includes the
// full types.
class CaddyCertificateCheck;
class CaddyRoute;
class HostServicesRoute;
}  // namespace tolvan::hostservices

namespace tolvan::host {

// The public route over the host services' Caddy route, certificate check and route command.
// The three must outlive it.
class HostServicesPublicRoute final : public PublicRoute {
public:
    HostServicesPublicRoute(hostservices::CaddyRoute &caddyRoute, hostservices::CaddyCertificateCheck &certificates,
                            hostservices::HostServicesRoute &servicesRoute);

    QCoro::Task<> ensureCaddyRoute(std::stop_token stop, std::string publicURL,
                                   std::optional<std::string> revision) override;
    // Answers directly instead of through a task, so `host` can be a reference while the other
    // methods take their strings by value.
    bool caddyCertificateNeedsRenewal(const std::string &host, std::chrono::seconds within) override;
    QCoro::Task<> applyHostServicesRoute(std::stop_token stop, QString publicIPv4, QString privateIPv4,
                                         std::uint16_t liveKitTCPPort, std::uint16_t liveKitUDPPort,
                                         hostservices::HostServiceControl::CommandPrecondition precondition) override;

private:
    // References cannot be rebound, so an object keeps its collaborators for life and cannot be
    // assigned to.
    hostservices::CaddyRoute &m_caddyRoute;
    hostservices::CaddyCertificateCheck &m_certificates;
    hostservices::HostServicesRoute &m_servicesRoute;
};

}  // namespace tolvan::host
