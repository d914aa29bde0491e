#include "Outbox.h"

#include "PrivateFiles.h"

#include <QDateTime>
#include <QDir>

#include <stdexcept>

namespace tolvan::cloud {

Outbox::Outbox(QString dataDir) : m_folder(std::move(dataDir) + "/outbox") {}

void Outbox::send(const QString &to, const QString &subject, const QString &body, const QString &link) {
    const auto now = QDateTime::currentDateTimeUtc();
    const auto existing = QDir(m_folder).entryList({"*.json"}, QDir::Files).size();
    const auto name = QStringLiteral("%1/%2.json").arg(m_folder).arg(existing + 1, 6, 10, QLatin1Char('0'));
    const nlohmann::json message{{"to", to.toStdString()},
                                 {"subject", subject.toStdString()},
                                 {"body", body.toStdString()},
                                 {"link", link.toStdString()},
                                 {"sentAt", now.toString(Qt::ISODate).toStdString()}};
    if (!writePublicFile(name, QByteArray::fromStdString(message.dump(2))))
        throw std::runtime_error("cannot write " + name.toStdString());
}

nlohmann::json Outbox::messages() const {
    auto list = nlohmann::json::array();
    const QDir folder(m_folder);
    for (const auto &name : folder.entryList({"*.json"}, QDir::Files, QDir::Name)) {
        const auto bytes = readFileBytes(folder.filePath(name));
        if (!bytes) continue;
        auto message = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
        if (message.is_object()) list.push_back(std::move(message));
    }
    return {{"messages", std::move(list)}};
}

}  // namespace tolvan::cloud
