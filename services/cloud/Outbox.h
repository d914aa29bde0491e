#pragma once
#include <nlohmann/json.hpp>

#include <QString>

namespace tolvan::cloud {

// Mail the cloud "sends": each message is a JSON file in "<dataDir>/outbox" (to, subject, body,
// link, sentAt), so that tests and a person running the system locally can open it; the same
// messages are listed, oldest first, by the cloud's outbox endpoint.
class Outbox {
public:
    explicit Outbox(QString dataDir);

    // Throws std::runtime_error when the message cannot be written.
    void send(const QString &to, const QString &subject, const QString &body, const QString &link);
    nlohmann::json messages() const;

private:
    QString m_folder;
};

}  // namespace tolvan::cloud
