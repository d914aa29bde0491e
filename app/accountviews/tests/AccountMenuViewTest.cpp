/*
 * Fills a real menu with the version, account and legal blocks in turn, then reads the actions
 * back and triggers them to see which callback each one reaches.
 */
#include "accountviews/AccountMenuItems.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

namespace tolvan::accountviews {
namespace {

TEST(AccountMenuItemsTest, BlocksKeepTheirOrderAndCallTheirActions) {
    QMenu menu;
    addAccountVersionItem(menu);
    int deletions = 0;
    addAccountMenuItems(menu, [&deletions] { ++deletions; });
    QList<QUrl> opened;
    addAccountLegalItems(menu, [&opened](const QUrl &address) { opened.append(address); });

    QStringList titles;
    // Separators are actions too, so they are left out of the titles. Five remain: one version
    // line, one deletion item and three links.
    for (auto *action : menu.actions())
        if (!action->isSeparator()) titles << action->text();
    ASSERT_EQ(titles.size(), 5);
    EXPECT_TRUE(titles[0].startsWith("Version "));
    EXPECT_FALSE(menu.actions().first()->isEnabled());
    EXPECT_EQ(titles.mid(1), (QStringList{"Delete Account", "Terms of Service", "Privacy Policy", "Support"}));

    // The version line is disabled and is skipped, leaving one deletion and three opened
    // addresses.
    for (auto *action : menu.actions())
        if (!action->isSeparator() && action->isEnabled()) action->trigger();
    EXPECT_EQ(deletions, 1);
    ASSERT_EQ(opened.size(), 3);
    EXPECT_EQ(opened[0], legalLinks()[0].address);
    EXPECT_EQ(opened[2], legalLinks()[2].address);
}

TEST(AccountMenuItemsTest, DeleteAccountWithoutActionIsDisabled) {
    QMenu menu;
    // With an empty action the item is still added, but disabled.
    addAccountMenuItems(menu, {});
    const auto actions = menu.actions();
    ASSERT_FALSE(actions.isEmpty());
    EXPECT_EQ(actions.last()->text(), "Delete Account");
    EXPECT_FALSE(actions.last()->isEnabled());
}

}  // namespace
}  // namespace tolvan::accountviews
