/*
 * Checks the data behind the account menu: the version line built from two variants, and the fixed
 * list of legal links.
 */
#include "accountviews/AccountMenuItems.h"

#include <gtest/gtest.h>

namespace tolvan::accountviews {
namespace {

// A value counts only if it holds a string: the number 12 could be converted to text, yet it gives
// a dash like a missing value.
TEST(VersionTextTest, MissingOrNonTextValuesBecomeADash) {
    const struct {
        QVariant shortVersion, build;
        QString text;
    } cases[] = {
        {QStringLiteral("1.2.0"), QStringLiteral("47"), QStringLiteral("Version 1.2.0 (47)")},
        {QVariant(), QStringLiteral("47"), QStringLiteral("Version \u2014 (47)")},
        {QVariant(), QVariant(), QStringLiteral("Version \u2014 (\u2014)")},
        {QVariant(12), QStringLiteral("47"), QStringLiteral("Version \u2014 (47)")},
    };
    for (const auto &c : cases) EXPECT_EQ(versionText(c.shortVersion, c.build), c.text);
}

TEST(LegalLinksTest, ThreeHttpsPagesInOrder) {
    const auto &links = legalLinks();
    // Asserted, because the indexing below needs three entries.
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].title, "Terms of Service");
    EXPECT_EQ(links[1].title, "Privacy Policy");
    EXPECT_EQ(links[2].title, "Support");
    for (const auto &link : links) {
        EXPECT_TRUE(link.address.isValid() && !link.address.isRelative()) << link.address.toString().toStdString();
        EXPECT_EQ(link.address.scheme(), "https");
    }
}

}  // namespace
}  // namespace tolvan::accountviews
