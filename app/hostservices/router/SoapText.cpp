/*
 * Builds the request text for UPnP control actions and picks single values out of the answers by
 * plain text search, without an XML parser. Each argument is escaped on its own before it is
 * placed in the envelope.
 */
#include "hostservices/router/SoapText.h"

#include <QStringDecoder>

namespace tolvan::hostservices::router::soap {

QString soapArgumentElement(const QString &name, const QString &value) {
    QString escaped = value;
    // With "&" replaced last, "<" would first become "&lt;" and then "&amp;lt;".
    escaped.replace(QLatin1String("&"), QLatin1String("&amp;"))
        .replace(QLatin1String("<"), QLatin1String("&lt;"))
        .replace(QLatin1String(">"), QLatin1String("&gt;"))
        .replace(QLatin1String("\""), QLatin1String("&quot;"))
        .replace(QLatin1String("'"), QLatin1String("&apos;"));
    return QLatin1Char('<') + name + QLatin1Char('>') + escaped + QLatin1String("</") + name + QLatin1Char('>');
}

QByteArray envelope(const QString &action, const std::vector<std::pair<QString, QString>> &arguments,
                    const QString &serviceType) {
    QString body;
    for (const auto &[name, value] : arguments) body += soapArgumentElement(name, value);
    // The three-string arg() fills all places in one pass, so a "%1" inside an argument value
    // stays as it is.
    const QString text = QStringLiteral("<?xml version=\"1.0\"?>\n"
                                        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
                                        "  <s:Body><u:%1 xmlns:u=\"%2\">%3</u:%1></s:Body>\n"
                                        "</s:Envelope>")
                             .arg(action, serviceType, body);
    return text.toUtf8();
}

// The tag must match exactly, so one with attributes is not found. Entities in the value stay
// encoded, and an empty element gives an empty string, not none.
std::optional<QString> elementText(const QString &name, const QString &text) {
    const QString open = QLatin1Char('<') + name + QLatin1Char('>');
    const QString close = QLatin1String("</") + name + QLatin1Char('>');
    const qsizetype start = text.indexOf(open);
    if (start < 0) return std::nullopt;
    const qsizetype from = start + open.size();
    const qsizetype end = text.indexOf(close, from);
    if (end < 0) return std::nullopt;
    return text.mid(from, end - from).trimmed();
}

std::optional<QString> decodeUtf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace tolvan::hostservices::router::soap
