#include "tunnel/DirectPeerTunnelError.h"

namespace tolvan::tunnel {

const char *DirectPeerTunnelError::textOf(Case errorCase) {
    switch (errorCase) {
    case Case::signedOut:
        return "Sign in before opening a direct peer connection.";
    case Case::peerUnavailable:
    case Case::connectionTimedOut:
        return "This Wi-Fi network could not establish a direct ICE/STUN connection to the Mac.";
    case Case::invalidSignal:
        return "Firebase returned an invalid direct peer signal.";
    case Case::localProxyUnavailable:
        return "The local direct-connection proxy could not start.";
    case Case::signalWriteTimedOut:
        return "The direct-connection signal was not confirmed by Firebase within 10 seconds.";
    case Case::displayUnavailable:
        return "The selected display is not available on the Mac.";
    }
    return "";
}

DirectPeerTunnelError::DirectPeerTunnelError(Case errorCase) : std::runtime_error(textOf(errorCase)), m_case(errorCase) {}

}  // namespace tolvan::tunnel
