/*
 * Builds the coordinator's errors together with their user-facing sentences. Cases with a constant
 * sentence get it from fixedText in the constructor; the factories start from the same constructor
 * and then fill in the text and fields that depend on the failure.
 */
#include "hostservices/router/NATPortMappingCoordinatorError.h"

namespace tolvan::hostservices::router {

namespace {
// Begins with a space because it is appended directly after a finished sentence.
constexpr char kDirect[] = " Tolvan Remote is switching to a direct ICE/STUN connection.";

std::string fixedText(NATPortMappingCoordinatorError::Case c) {
    using Case = NATPortMappingCoordinatorError::Case;
    switch (c) {
        case Case::gatewayNotFound:
            return std::string("This Wi-Fi network does not support UPnP IGD v1/v2, PCP, or NAT-PMP automatic port "
                               "mapping.") +
                   kDirect;
        case Case::invalidGatewayDescription:
            return "The router returned an invalid automatic mapping description.";
        case Case::privateAddressUnavailable:
            return "Tolvan Remote could not determine this Mac's current network address.";
        case Case::publicAddressUnavailable:
            return "The router did not return its current public IP address.";
        // The cases made by the factories below land here and start with an empty text; without
        // its factory such a case would have nothing to show.
        default:
            return {};
    }
}
}  // namespace

NATPortMappingCoordinatorError::NATPortMappingCoordinatorError(Case c) : m_case(c), m_text(fixedText(c)) {}

NATPortMappingCoordinatorError NATPortMappingCoordinatorError::automaticMappingUnavailable(QString upnpReason,
                                                                                           QString gatewayReason) {
    NATPortMappingCoordinatorError e(Case::automaticMappingUnavailable);
    // Only spaces join the parts, so each reason should be a full sentence with its own full stop.
    // An empty reason leaves just its label.
    e.m_text = ("Automatic router mapping is unavailable. UPnP: " + upnpReason + " PCP/NAT-PMP: " + gatewayReason)
                   .toStdString() +
               kDirect;
    return e;
}

// allocatePortSet tests for this case to move on to the next port set, so it must stay distinct
// from requestFailed, which ends the search.
NATPortMappingCoordinatorError NATPortMappingCoordinatorError::portOwned(quint16 port, QString transport) {
    NATPortMappingCoordinatorError e(Case::portOwned);
    e.m_port = port;
    e.m_transport = transport;
    e.m_text = QStringLiteral("Another Tolvan Remote Mac is using port %1/%2. Retrying with a different Host route.")
                   .arg(port)
                   .arg(transport)
                   .toStdString();
    return e;
}

NATPortMappingCoordinatorError NATPortMappingCoordinatorError::requestFailed(QString detail) {
    NATPortMappingCoordinatorError e(Case::requestFailed);
    // The detail is kept on its own as well as inside the sentence.
    e.m_detail = detail;
    e.m_text = ("The router rejected Tolvan Remote's automatic mapping request: " + detail).toStdString();
    return e;
}

}  // namespace tolvan::hostservices::router
