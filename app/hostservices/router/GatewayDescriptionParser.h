#pragma once
#include "hostservices/router/UPnPService.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace tolvan::hostservices::router {

// Reads an IGD device description and keeps its WAN IP or WAN PPP connection service: the last
// "service" element in document order whose type contains "WANIPConnection" or
// "WANPPPConnection", with its control URL resolved against the description's location.
// Element names are compared exactly, without namespace processing.
class GatewayDescriptionParser {
public:
    explicit GatewayDescriptionParser(QUrl baseURL);

    // False when the XML is malformed.
    bool parse(const QByteArray &description);
    const std::optional<UPnPService> &service() const { return m_service; }

private:
    void startElement(const QString &name);
    void characters(const QString &text);
    void endElement(const QString &name);

    QUrl m_baseURL;
    QString m_currentElement;
    QString m_currentServiceType;
    QString m_currentControlURL;
    bool m_insideService = false;
    std::optional<UPnPService> m_service;
};

}  // namespace tolvan::hostservices::router
