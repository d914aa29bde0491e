/*
 * Reads the route table as text and keeps one candidate while it walks the rows. A row counts only
 * if destination and mask are both zero, the route is up and goes through a gateway, and each
 * column used parses; any other row is skipped without failing the whole table.
 */
#include "net/ProcNetRouteGateway.h"

#include <QFile>
#include <QList>

#include <limits>

namespace tolvan::net {

namespace {
constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;
}  // namespace

ProcNetRouteGateway::ProcNetRouteGateway(QString routeFile) : m_routeFile(std::move(routeFile)) {}

std::optional<QHostAddress> ProcNetRouteGateway::defaultGateway() const {
    QFile file(m_routeFile);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return parse(file.readAll());
}

std::optional<QHostAddress> ProcNetRouteGateway::parse(const QByteArray &table) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses are
    // hexadecimal in the kernel's (little-endian) byte order.
    std::optional<QHostAddress> best;
    unsigned bestMetric = std::numeric_limits<unsigned>::max();
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        // Mask is column 7, so eight fields are needed; the empty piece after the last newline
        // also ends here.
        if (f.size() < 8) continue;
        bool ok = false;
        const quint32 destination = f[1].toUInt(&ok, 16);
        if (!ok || destination != 0) continue;
        const quint32 mask = f[7].toUInt(&ok, 16);
        if (!ok || mask != 0) continue;
        const unsigned flags = f[3].toUInt(&ok, 16);
        if (!ok || (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
        const quint32 gateway = f[2].toUInt(&ok, 16);
        if (!ok || gateway == 0) continue;
        const unsigned metric = f[6].toUInt(&ok, 10);
        if (!ok) continue;
        // `best` is tested too, so that a first route with the largest possible metric is still
        // taken.
        if (best && metric >= bestMetric) continue;
        // Reverses the bytes: 010200C0 becomes C0000201, which is 192.0.2.1.
        const quint32 hostOrder = ((gateway & 0xFF) << 24) | ((gateway & 0xFF00) << 8) | ((gateway >> 8) & 0xFF00) |
                                  (gateway >> 24);
        best = QHostAddress(hostOrder);
        bestMetric = metric;
    }
    return best;
}

}  // namespace tolvan::net
