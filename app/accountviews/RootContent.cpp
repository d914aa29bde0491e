/*
 * Holds the signed-in flag that selects the root's panel and opens a settings menu filled for the
 * current state.
 */
#include "accountviews/RootContent.h"

#include <QMenu>

namespace tolvan::accountviews {

RootContent::RootContent(MenuFiller fillMenu, AccountLoginPresenter *login, QObject *parent)
    : QObject(parent), m_fillMenu(std::move(fillMenu)), m_login(login) {}

void RootContent::setSignedIn(bool signedIn) {
    if (signedIn == m_signedIn) return;
    m_signedIn = signedIn;
    emit signedInChanged();
}

void RootContent::openSettingsMenu(QPointF globalPosition) {
    auto *menu = new QMenu;
    // popup() returns at once, so the menu lives on the heap and deletes itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_fillMenu(*menu, m_signedIn);
    menu->popup(globalPosition.toPoint());
}

}  // namespace tolvan::accountviews
