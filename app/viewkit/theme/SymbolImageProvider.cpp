/*
 * Turns an image id, a name with an optional colour after a slash, into a theme icon at the
 * requested size.
 */
#include "viewkit/theme/SymbolImageProvider.h"

#include <QIcon>
#include <QPainter>

namespace tolvan::viewkit::theme {

QImage SymbolImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize) {
    const int slash = id.indexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? id : id.left(slash);
    // Text that is no colour gives an invalid QColor, and the icon then keeps its own colours.
    const QColor colour = slash < 0 ? QColor() : QColor(QLatin1Char('#') + id.mid(slash + 1));
    // Each side falls back by itself: a request of 48 x 0 becomes 48 x 32.
    const QSize wanted(requestedSize.width() > 0 ? requestedSize.width() : 32,
                       requestedSize.height() > 0 ? requestedSize.height() : 32);
    QImage image = QIcon::fromTheme(name).pixmap(wanted).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!image.isNull() && colour.isValid()) {
        QPainter painter(&image);
        // SourceIn uses the icon's alpha as a mask, so the fill colours its shape and leaves the
        // transparent area clear.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
    }
    if (size) *size = image.size();
    return image;
}

}  // namespace tolvan::viewkit::theme
