/*
 * Turns a refused router or search address into an exception whose text names the address and the
 * setting that lifts the limit.
 */
#include "hostservices/router/RouterAccessError.h"

namespace tolvan::hostservices::router {

namespace {
std::string textOf(RouterAccessError::Case c, const QHostAddress &address) {
    const std::string where = address.toString().toStdString();
    switch (c) {
        case RouterAccessError::Case::gatewayRefused:
            return "Tolvan Remote will not contact the router at " + where +
                   ": router port mapping is limited to loopback routers unless the setting allowRealRouter is on.";
        case RouterAccessError::Case::discoveryRefused:
            return "Tolvan Remote will not send UPnP searches to " + where +
                   ": router discovery is limited to loopback unless the setting allowRealRouter is on.";
    }
    // Both cases return above; this covers only a value outside the enumeration.
    return {};
}
}  // namespace

// The text is built once here, so that what() can hand out a pointer without allocating.
RouterAccessError::RouterAccessError(Case c, const QHostAddress &address)
    : m_case(c), m_address(address), m_text(textOf(c, address)) {}

}  // namespace tolvan::hostservices::router
