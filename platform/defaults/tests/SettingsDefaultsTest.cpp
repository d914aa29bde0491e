/*
 * Writes values of each type through one instance and reads them through a second one on the same
 * file, so that the results come from disk. It then reads them with the wrong types and expects
 * none.
 */
#include "defaults/SettingsDefaults.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::defaults {
namespace {

TEST(SettingsDefaults, ValuesSurviveInANewInstanceWithTheirTypes) {
    QTemporaryDir dir;
    const auto path = dir.filePath("defaults.ini");
    {
        SettingsDefaults defaults(path);
        defaults.setString("tolvanRemote.pendingVerificationEmail", "ada@example.com");
        defaults.setBoolean("tolvanRemote.pendingVerificationCompleted", false);
        defaults.setString("looksLikeABoolean", "true");
        // The length is given because the data starts with a zero byte, at which a C string would
        // end.
        defaults.setData("cache", QByteArray("\x00\x01{}", 4));
        defaults.setString("gone", "x");
        defaults.remove("gone");
    }
    const SettingsDefaults defaults(path);
    EXPECT_EQ(defaults.string("tolvanRemote.pendingVerificationEmail"), "ada@example.com");
    EXPECT_EQ(defaults.boolean("tolvanRemote.pendingVerificationCompleted"), false);
    EXPECT_EQ(defaults.data("cache"), QByteArray("\x00\x01{}", 4));
    EXPECT_EQ(defaults.string("gone"), std::nullopt);
    EXPECT_EQ(defaults.string("missing"), std::nullopt);

    // A value read with another type reads as none.
    EXPECT_EQ(defaults.boolean("looksLikeABoolean"), std::nullopt);
    // Stored as "b:false", so it lacks the prefix of a string.
    EXPECT_EQ(defaults.string("tolvanRemote.pendingVerificationCompleted"), std::nullopt);
    EXPECT_EQ(defaults.string("cache"), std::nullopt);
    EXPECT_EQ(defaults.data("tolvanRemote.pendingVerificationEmail"), std::nullopt);
}

}  // namespace
}  // namespace tolvan::defaults
