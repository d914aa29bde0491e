#pragma once
#include <QQuickImageProvider>

namespace tolvan::viewkit::theme {

// Draws the icon theme's icons for the views' "image://symbol/<icon>[/<AARRGGBB>]" images (the
// URLs BrandTheme::symbol makes): the icon found through the freedesktop icon theme lookup, at
// the size asked for, in the colour given (a symbolic icon is one shape, recoloured whole).
class SymbolImageProvider final : public QQuickImageProvider {
public:
    SymbolImageProvider() : QQuickImageProvider(QQmlImageProviderBase::Image) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

}  // namespace tolvan::viewkit::theme
