#include "keychain/FileKeychain.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::keychain {
namespace {

using enum KeychainPlace;

class FileKeychainTest : public testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath("keys/keychain.json");
};

TEST_F(FileKeychainTest, ItemsSurviveInAnotherInstance) {
    const QByteArray bytes("\x00\xff{\"credential\":\"c\"}", 21);
    FileKeychain first(path);
    EXPECT_EQ(first.update(Primary, "svc", "acct", bytes), status::itemNotFound);
    ASSERT_EQ(first.add(Primary, "svc", "acct", bytes), status::success);
    EXPECT_EQ(first.add(Primary, "svc", "acct", "other"), status::duplicateItem);

    FileKeychain second(path);
    EXPECT_EQ(second.read(Primary, "svc", "acct").data, bytes);
    EXPECT_EQ(second.read(FileBased, "svc", "acct").data, bytes) << "both places are the one file";
    EXPECT_EQ(second.read(Primary, "other-svc", "acct").status, status::itemNotFound);
    ASSERT_EQ(second.add(Primary, "other-svc", "acct:2", "x"), status::success);
    EXPECT_EQ(first.accounts(FileBased, "svc").accounts, QStringList{"acct"});
    EXPECT_EQ(first.accounts(Primary, "other-svc").accounts, QStringList{"acct:2"});
    ASSERT_EQ(second.update(Primary, "svc", "acct", "new"), status::success);
    EXPECT_EQ(first.read(Primary, "svc", "acct").data, "new");
    ASSERT_EQ(first.remove(Primary, "svc", "acct"), status::success);
    EXPECT_EQ(second.read(Primary, "svc", "acct").status, status::itemNotFound);
    EXPECT_EQ(second.remove(Primary, "svc", "acct"), status::itemNotFound);
}

TEST_F(FileKeychainTest, OnlyTheOwnerCanOpenTheFile) {
    FileKeychain keychain(path);
    ASSERT_EQ(keychain.add(Primary, "svc", "acct", "secret"), status::success);
    EXPECT_EQ(QFileInfo(path).permissions() & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x7077,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(FileKeychainTest, ADamagedFileIsReportedAndLeftAlone) {
    FileKeychain keychain(path);
    ASSERT_EQ(keychain.add(Primary, "svc", "acct", "secret"), status::success);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"items\":[{\"service\":\"svc\"}]}");
    file.close();

    EXPECT_EQ(keychain.read(Primary, "svc", "acct").status, status::decodeError);
    EXPECT_EQ(keychain.add(Primary, "svc", "other", "x"), status::decodeError);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "{\"items\":[{\"service\":\"svc\"}]}");
    EXPECT_FALSE(keychain.statusText(status::decodeError).isEmpty());
    EXPECT_TRUE(keychain.statusText(-1).isEmpty());
}

}  // namespace
}  // namespace tolvan::keychain
