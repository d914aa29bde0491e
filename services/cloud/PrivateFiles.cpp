#include "PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tolvan::cloud {
namespace {

bool write(const QString &path, const QByteArray &bytes, bool ownerOnly) {
    const auto folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (ownerOnly) {
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return false;
    }
    return file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace

bool writePrivateFile(const QString &path, const QByteArray &bytes) { return write(path, bytes, true); }
bool writePublicFile(const QString &path, const QByteArray &bytes) { return write(path, bytes, false); }

std::optional<QByteArray> readFileBytes(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

}  // namespace tolvan::cloud
