/*
 * Walks the XML once with a pull parser and passes each start tag, text run and end tag to a
 * handler. The handlers gather the type and control URL of the service element being read, and its
 * end tag decides whether the pair replaces the kept one.
 */
#include "hostservices/router/GatewayDescriptionParser.h"

#include <QXmlStreamReader>

namespace tolvan::hostservices::router {

GatewayDescriptionParser::GatewayDescriptionParser(QUrl baseURL) : m_baseURL(std::move(baseURL)) {}

bool GatewayDescriptionParser::parse(const QByteArray &description) {
    QXmlStreamReader reader(description);
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::StartElement:
                startElement(reader.qualifiedName().toString());
                break;
            case QXmlStreamReader::Characters:
                characters(reader.text().toString());
                break;
            case QXmlStreamReader::EndElement:
                endElement(reader.qualifiedName().toString());
                break;
            default:
                break;
        }
    }
    // A service accepted before the malformed spot stays in m_service, so a false result does not
    // imply an empty service().
    return !reader.hasError();
}

void GatewayDescriptionParser::startElement(const QString &name) {
    m_currentElement = name;
    if (name == QLatin1String("service")) {
        m_insideService = true;
        m_currentServiceType.clear();
        m_currentControlURL.clear();
    }
}

void GatewayDescriptionParser::characters(const QString &text) {
    if (!m_insideService) return;
    // The reader may deliver one element's text in several pieces, so the pieces are appended.
    if (m_currentElement == QLatin1String("serviceType")) m_currentServiceType += text;
    if (m_currentElement == QLatin1String("controlURL")) m_currentControlURL += text;
}

void GatewayDescriptionParser::endElement(const QString &name) {
    if (name != QLatin1String("service")) {
        // Without this, the whitespace after a closing tag would be appended to the field just
        // read.
        m_currentElement.clear();
        return;
    }
    m_insideService = false;
    const QString type = m_currentServiceType.trimmed();
    if (type.contains(QLatin1String("WANIPConnection")) || type.contains(QLatin1String("WANPPPConnection"))) {
        const QUrl control(m_currentControlURL.trimmed());
        if (control.isValid()) {
            const QUrl resolved = m_baseURL.resolved(control);
            if (resolved.isValid() && !resolved.isRelative()) m_service = UPnPService{type, resolved.toString()};
        }
    }
    m_currentElement.clear();
}

}  // namespace tolvan::hostservices::router
