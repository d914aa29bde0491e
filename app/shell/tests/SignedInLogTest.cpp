#include "shell/SignedInLog.h"

#include "StreamContents.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tolvan::shell {
namespace {

// The account the application has: one resumed at the start, then each sign-out and sign-in, a
// user told again unchanged written once, and a user without an address by its id.
TEST(SignedInLog, WritesTheAccountSignedInAtEachChange) {
    async::Observable<std::optional<QString>> userID(QStringLiteral("user-1"));
    async::Observable<std::optional<QString>> email(QStringLiteral("remembered@tolvan.test"));
    std::FILE *stream = std::tmpfile();
    SignedInLog log(userID, email, stream);
    const auto signIn = [&](const char *id, std::optional<QString> address) {
        email.set(std::move(address));
        userID.set(QString::fromLatin1(id));
        QCoreApplication::processEvents();
    };
    userID.set(std::nullopt);
    email.set(std::nullopt);
    QCoreApplication::processEvents();
    signIn("user-2", QStringLiteral("run@tolvan.test"));
    signIn("user-2", QStringLiteral("run@tolvan.test"));
    signIn("user-3", std::nullopt);
    EXPECT_EQ(contents(stream), "tolvan-remote: signed in as remembered@tolvan.test\n"
                                "tolvan-remote: signed out\n"
                                "tolvan-remote: signed in as run@tolvan.test\n"
                                "tolvan-remote: signed in as user user-3\n");
    std::fclose(stream);
}

}  // namespace
}  // namespace tolvan::shell
