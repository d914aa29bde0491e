#pragma once
#include <QString>

namespace tolvan::hostservices::router {

// The router's answer about one external port.
struct PortMappingEntry {
    QString internalClient;
    quint16 internalPort = 0;
    QString portMappingDescription;  // empty when the router gave none
};

}  // namespace tolvan::hostservices::router
