#pragma once
#include <QPoint>
#include <QRect>
#include <QSize>

namespace tolvan::shell::tray {

// Where the popover's top-left corner goes. With the tray icon's geometry: centred on the icon,
// just below it when the icon sits in the upper half of its screen's area, else just above it.
// Without one (a tray that does not tell it): near the top-right corner of the area of the
// screen under the pointer. Always kept inside `available`, the screen's free area.
QPoint popoverPosition(const QRect &icon, const QSize &size, const QRect &available);

// The gap between the icon (or the screen's edge) and the popover, in pixels.
inline constexpr int popoverGap = 6;

}  // namespace tolvan::shell::tray
