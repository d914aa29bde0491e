#pragma once
#include "hostservices/AcmeIssuer.h"

#include <string>
#include <string_view>

namespace tolvan::hostservices {

// The revision written when a route is loaded without a change of the router's route.
inline constexpr std::string_view kExistingRouteRevision = "existing-route";

// Whether `host` is an IPv4 address in dotted-quad form: four decimal parts of 0 to 255 without
// leading zeros. The only hosts the public route is made for.
bool isDottedQuad(std::string_view host);
// Whether `revision` can be the route's revision: an upper-case UUID or kExistingRouteRevision.
bool isRouteRevision(std::string_view revision);

// The Caddy configuration of the public route for `host` (a dotted quad) with the response header
// "X-Tolvan-Remote-Route-Revision" set to `revision`: Caddy's ports 8081 and 8443, the host's
// certificate for connections without a server name, a certificate from an ACME issuer (with the
// short-lived profile when `acmeProfiles`, which needs Caddy 2.10 or later) through the HTTP
// challenge alone, 404 for the control
// plane's internal paths and for "/api/v1/", the control plane on 127.0.0.1:8080 below
// "/tolvan-remote/", and the media server on 127.0.0.1:7880 for everything else. With an
// `issuer` directory, the global block names that CA, its root and no trust-store install.
//
// Lines end with a line feed except the last; indentation is four spaces per level. Nothing is
// escaped, so every inserted value is checked first: throws account::EndpointRegistryError
// (invalidEndpoint) for a host or revision of another form, or an issuer directory that is not
// an https URL, or a root that is not an absolute path, made only of characters that a Caddyfile
// reads as they are.
std::string routeCaddyfile(std::string_view host, std::string_view revision, bool acmeProfiles,
                           const AcmeIssuer &issuer);

}  // namespace tolvan::hostservices
