#pragma once
#include <QString>

namespace tolvan::hostservices::router {

// The router's WAN IP or WAN PPP connection service: its type as the description writes it
// (the SOAP namespace) and its absolute control URL.
struct UPnPService {
    QString type;
    QString controlURL;
    bool operator==(const UPnPService &) const = default;
};

}  // namespace tolvan::hostservices::router
