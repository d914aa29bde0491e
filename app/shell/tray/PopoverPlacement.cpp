#include "shell/tray/PopoverPlacement.h"

#include <algorithm>

namespace tolvan::shell::tray {

QPoint popoverPosition(const QRect &icon, const QSize &size, const QRect &available) {
    QPoint position;
    if (icon.isEmpty()) {
        position = QPoint(available.right() + 1 - popoverGap - size.width(), available.top() + popoverGap);
    } else {
        const int x = icon.center().x() - size.width() / 2;
        const bool upperHalf = icon.center().y() < available.center().y();
        const int y = upperHalf ? icon.bottom() + 1 + popoverGap : icon.top() - popoverGap - size.height();
        position = QPoint(x, y);
    }
    // Kept inside the free area; a popover larger than the area keeps its top-left corner in it.
    position.setX(std::max(available.left(), std::min(position.x(), available.right() + 1 - size.width())));
    position.setY(std::max(available.top(), std::min(position.y(), available.bottom() + 1 - size.height())));
    return position;
}

}  // namespace tolvan::shell::tray
