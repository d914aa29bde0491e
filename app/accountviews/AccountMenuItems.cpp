/*
 * Makes the version line, the delete entry and the legal links that menus append at their end. An
 * absent version or build number travels as an invalid QVariant and comes out as a dash. The click
 * handlers are bound to the menu, so they go with it.
 */
#include "accountviews/AccountMenuItems.h"

#include <QCoreApplication>
#include <QMenu>

#include <vector>

#ifndef TOLVAN_BUILD_NUMBER
#define TOLVAN_BUILD_NUMBER ""
#endif

namespace tolvan::accountviews {
namespace {

// The check is on the type, not on emptiness: a number or an invalid QVariant gives the dash,
// while an empty QString stays empty.
QString textOrDash(const QVariant &value) {
    if (value.typeId() != QMetaType::QString) return QStringLiteral("\u2014");
    return value.toString();
}

}  // namespace

QString versionText(const QVariant &shortVersion, const QVariant &build) {
    return QStringLiteral("Version %1 (%2)").arg(textOrDash(shortVersion), textOrDash(build));
}

QString applicationBuild() { return QStringLiteral(TOLVAN_BUILD_NUMBER); }

QString applicationVersionText() {
    const QString version = QCoreApplication::applicationVersion();
    const QString build = applicationBuild();
    // An empty string becomes an invalid QVariant here, because textOrDash() would print it as
    // nothing: version 1.4 without a build reads "Version 1.4 (—)".
    return versionText(version.isEmpty() ? QVariant() : QVariant(version),
                       build.isEmpty() ? QVariant() : QVariant(build));
}

const std::vector<LegalLink> &legalLinks() {
    static const std::vector<LegalLink> links{
        {QStringLiteral("Terms of Service"), QUrl(QStringLiteral(TOLVAN_TERMS_URL))},
        {QStringLiteral("Privacy Policy"), QUrl(QStringLiteral(TOLVAN_PRIVACY_URL))},
        {QStringLiteral("Support"), QUrl(QStringLiteral(TOLVAN_SUPPORT_URL))},
    };
    return links;
}

void addAccountVersionItem(QMenu &menu) { menu.addAction(applicationVersionText())->setEnabled(false); }

void addAccountMenuItems(QMenu &menu, std::function<void()> deleteAccount) {
    menu.addSeparator();
    auto *item = menu.addAction(QStringLiteral("Delete Account"));
    item->setEnabled(static_cast<bool>(deleteAccount));
    // Calling an empty std::function would throw, so without a callback nothing is connected.
    if (deleteAccount) QObject::connect(item, &QAction::triggered, &menu, [deleteAccount] { deleteAccount(); });
}

void addAccountLegalItems(QMenu &menu, std::function<void(const QUrl &)> open) {
    menu.addSeparator();
    for (const auto &link : legalLinks()) {
        auto *item = menu.addAction(link.title);
        // Copies are captured, as the parameter is gone by the time of a click.
        QObject::connect(item, &QAction::triggered, &menu, [open, address = link.address] { open(address); });
    }
}

}  // namespace tolvan::accountviews
