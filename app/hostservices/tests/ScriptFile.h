#pragma once
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::hostservices {

// An executable shell script in a temporary folder, a stand-in for the bundle's Caddy.
class ScriptFile {
public:
    explicit ScriptFile(const QByteArray &body) {
        QFile file(m_dir.filePath(QStringLiteral("caddy")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString path() const { return m_dir.filePath(QStringLiteral("caddy")); }
    QString folder() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

}  // namespace tolvan::hostservices
