#pragma once
#include <QByteArray>
#include <QString>

#include <optional>

namespace tolvan::cloud {

// Files of the cloud's data folder that hold keys or account data: written atomically and
// readable by the owner only (the folders they are in as well).
bool writePrivateFile(const QString &path, const QByteArray &bytes);
// Any file of the data folder written atomically with the usual permissions.
bool writePublicFile(const QString &path, const QByteArray &bytes);
std::optional<QByteArray> readFileBytes(const QString &path);

}  // namespace tolvan::cloud
