#include "viewkit/theme/BrandTheme.h"

#include <QHash>

namespace tolvan::viewkit::theme {

QString BrandTheme::iconName(const QString &symbol) {
    // The symbol names the views use → the icon theme's symbolic icons that draw them.
    static const QHash<QString, QString> icons{
        {QStringLiteral("desktopcomputer"), QStringLiteral("computer-symbolic")},
        {QStringLiteral("laptopcomputer"), QStringLiteral("computer-symbolic")},  // the theme has no laptop
        {QStringLiteral("display"), QStringLiteral("video-display-symbolic")},
        {QStringLiteral("iphone"), QStringLiteral("phone-symbolic")},
        {QStringLiteral("ipad"), QStringLiteral("tablet-symbolic")},
        {QStringLiteral("rectangle.on.rectangle"), QStringLiteral("preferences-desktop-multitasking-symbolic")},
        {QStringLiteral("gearshape"), QStringLiteral("emblem-system-symbolic")},
        {QStringLiteral("gearshape.fill"), QStringLiteral("emblem-system-symbolic")},
        {QStringLiteral("moon"), QStringLiteral("weather-clear-night-symbolic")},
        {QStringLiteral("number"), QStringLiteral("input-dialpad-symbolic")},
        {QStringLiteral("checkmark"), QStringLiteral("object-select-symbolic")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("edit-copy-symbolic")},
        {QStringLiteral("chevron.down"), QStringLiteral("pan-down-symbolic")},
        {QStringLiteral("chevron.right"), QStringLiteral("pan-end-symbolic")},
        {QStringLiteral("plus"), QStringLiteral("list-add-symbolic")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh-symbolic")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning-symbolic")},
        {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("emblem-important-symbolic")},
        {QStringLiteral("xmark"), QStringLiteral("window-close-symbolic")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("edit-delete-symbolic")},
        {QStringLiteral("trash"), QStringLiteral("user-trash-symbolic")},
        {QStringLiteral("eye"), QStringLiteral("view-reveal-symbolic")},
        {QStringLiteral("eye.slash"), QStringLiteral("view-conceal-symbolic")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-default-symbolic")},
        {QStringLiteral("circle"), QStringLiteral("radio-symbolic")},
        {QStringLiteral("clock.fill"), QStringLiteral("preferences-system-time-symbolic")},
        {QStringLiteral("clock.arrow.circlepath"), QStringLiteral("document-open-recent-symbolic")},
        {QStringLiteral("link"), QStringLiteral("insert-link-symbolic")},
    };
    return icons.value(symbol);
}

QUrl BrandTheme::symbol(const QString &name, const QColor &colour) {
    // The product's own artwork: its logo, the tray's icons, the spinner and the provider's mark.
    static const QHash<QString, QString> files{
        {QStringLiteral("ProductLogo"), QStringLiteral("product-logo.svg")},
        {QStringLiteral("apple.logo"), QStringLiteral("provider-mark.svg")},  // a neutral mark of our own
        {QStringLiteral("MenuBarIdle"), QStringLiteral("tray-idle.svg")},
        {QStringLiteral("MenuBarConnected"), QStringLiteral("tray-connected.svg")},
        {QStringLiteral("progress"), QStringLiteral("spinner.svg")},
    };
    if (const auto file = files.value(name); !file.isEmpty())
        return QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/Theme/symbols/") + file);
    const QString icon = iconName(name);
    if (icon.isEmpty()) return {};
    // image://symbol/<icon>[/<#AARRGGBB without '#'>]
    QString path = QStringLiteral("image://symbol/") + icon;
    if (colour.isValid() && colour.alpha() > 0) path += QLatin1Char('/') + colour.name(QColor::HexArgb).mid(1);
    return QUrl(path);
}

}  // namespace tolvan::viewkit::theme
