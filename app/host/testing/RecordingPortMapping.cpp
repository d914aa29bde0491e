/*
 * Logs each router call by name and answers from the fields a test sets, without touching a
 * router. The scripted failure applies to refreshing and to mapping the certificate port; the
 * other calls succeed even while it is set.
 */
#include "host/testing/RecordingPortMapping.h"

namespace tolvan::host {

QCoro::Task<PortMappingRoute> RecordingPortMapping::refreshMappings(std::stop_token, protocol::Uuid) {
    calls.push_back("refresh");
    // Thrown after logging, and again on each call until the test clears it.
    if (failure) std::rethrow_exception(*failure);
    // A copy: GCC 12 moves from a member named in co_return, which would empty the scripted route.
    PortMappingRoute answer = route;
    co_return answer;
}

QCoro::Task<> RecordingPortMapping::mapCertificatePort(std::stop_token, protocol::Uuid) {
    calls.push_back("mapCertificatePort");
    if (failure) std::rethrow_exception(*failure);
    co_return;
}

QCoro::Task<> RecordingPortMapping::releaseCertificatePort(std::stop_token, protocol::Uuid) {
    calls.push_back("releaseCertificatePort");
    co_return;
}

QCoro::Task<> RecordingPortMapping::removeLegacyHTTPSMapping(std::stop_token, protocol::Uuid) {
    calls.push_back("removeLegacyHTTPSMapping");
    co_return;
}

QCoro::Task<> RecordingPortMapping::resetMappings(std::stop_token) {
    calls.push_back("reset");
    co_return;
}

QCoro::Task<std::optional<protocol::Url>> RecordingPortMapping::unmappedEndpoint(std::stop_token, protocol::Uuid) {
    calls.push_back("unmappedEndpoint");
    // Copied for the same reason as the route above, so that repeated calls give the same
    // endpoint.
    std::optional<protocol::Url> answer = unmapped;
    co_return answer;
}

}  // namespace tolvan::host
