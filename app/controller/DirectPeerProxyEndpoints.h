#pragma once
#include "core/Url.h"

namespace tolvan::controller {

// The controller's loopback base URLs of a host reached over the direct tunnel.
struct DirectPeerProxyEndpoints {
    protocol::Url controlPlane;  // the host's control plane
    protocol::Url liveKit;       // the host's media server
};

}  // namespace tolvan::controller
