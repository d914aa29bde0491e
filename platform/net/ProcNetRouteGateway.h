#pragma once
#include "net/GatewayAddressSource.h"

#include <QString>

namespace tolvan::net {

// The default gateway from the kernel's IPv4 routing table, /proc/net/route of the caller's
// network namespace. Of several default routes the one with the lowest metric counts (the first
// of equal ones), as the kernel chooses. Reading the file does not block.
class ProcNetRouteGateway final : public GatewayAddressSource {
public:
    explicit ProcNetRouteGateway(QString routeFile = QStringLiteral("/proc/net/route"));
    std::optional<QHostAddress> defaultGateway() const override;

    // The same rule applied to the text of a route table.
    static std::optional<QHostAddress> parse(const QByteArray &table);

private:
    QString m_routeFile;
};

}  // namespace tolvan::net
