#pragma once
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <vector>

class QMenu;

namespace tolvan::accountviews {

// "Version <short> (<build>)"; a value that is missing or no text shows as an em dash.
QString versionText(const QVariant &shortVersion, const QVariant &build);
// The running application's version line, from its version and build number.
QString applicationVersionText();
// The running application's build number; empty when the build set none.
QString applicationBuild();

// The product's legal and support pages, in the order the menus list them.
struct LegalLink {
    QString title;
    QUrl address;
};
const std::vector<LegalLink> &legalLinks();

// The blocks the account and settings menus share, added at the menu's end. The version line
// is a disabled text item. "Delete Account" calls `deleteAccount`, and is disabled while there
// is none. Each legal link calls `open` with its address.
void addAccountVersionItem(QMenu &menu);
void addAccountMenuItems(QMenu &menu, std::function<void()> deleteAccount);
void addAccountLegalItems(QMenu &menu, std::function<void(const QUrl &)> open);

}  // namespace tolvan::accountviews
