#pragma once
#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// The SOAP 1.1 text of UPnP control: request envelopes and the one reading rule for answers.
namespace tolvan::hostservices::router::soap {

// "<name>" + the escaped value + "</name>"; "&" first, then < > " '.
QString soapArgumentElement(const QString &name, const QString &value);
// The envelope of one action of `serviceType` with its arguments in order.
QByteArray envelope(const QString &action, const std::vector<std::pair<QString, QString>> &arguments,
                    const QString &serviceType);
// The text between the first "<name>" and the next "</name>", trimmed; none when either is missing.
std::optional<QString> elementText(const QString &name, const QString &text);
// `bytes` as UTF-8, or none when they are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray &bytes);

}  // namespace tolvan::hostservices::router::soap
