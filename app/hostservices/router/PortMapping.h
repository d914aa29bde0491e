#pragma once
#include <QString>

namespace tolvan::hostservices::router {

// One UPnP port mapping: the public port, the port on this machine, "TCP" or "UDP".
struct PortMapping {
    quint16 externalPort = 0;
    quint16 internalPort = 0;
    QString transport;
    bool operator==(const PortMapping &) const = default;
};

}  // namespace tolvan::hostservices::router
