#pragma once
#include <QString>

namespace tolvan::shell::tray {

// The tray item's image: the connected one while a remote device is connected.
QString trayIconSymbol(bool connected);
inline QString trayToolTip() { return QStringLiteral("Tolvan Remote"); }

}  // namespace tolvan::shell::tray
