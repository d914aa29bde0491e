#include "shell/tray/TrayIconLook.h"

namespace tolvan::shell::tray {

QString trayIconSymbol(bool connected) {
    return connected ? QStringLiteral("MenuBarConnected") : QStringLiteral("MenuBarIdle");
}

}  // namespace tolvan::shell::tray
