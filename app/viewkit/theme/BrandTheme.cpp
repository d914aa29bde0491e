#include "viewkit/theme/BrandTheme.h"

#include <QHash>

namespace tolvan::viewkit::theme {

QUrl BrandTheme::symbol(const QString &name) {
    // Symbol names as the views use them → our own SVG files in the resources.
    static const QHash<QString, QString> files{
        {QStringLiteral("ProductLogo"), QStringLiteral("product-logo.svg")},
        {QStringLiteral("gearshape.fill"), QStringLiteral("gear.svg")},
        {QStringLiteral("apple.logo"), QStringLiteral("provider-mark.svg")},  // a neutral mark of our own
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("xmark-circle.svg")},
        {QStringLiteral("xmark"), QStringLiteral("xmark.svg")},
        {QStringLiteral("trash"), QStringLiteral("trash.svg")},
        {QStringLiteral("eye"), QStringLiteral("eye.svg")},
        {QStringLiteral("eye.slash"), QStringLiteral("eye-slash.svg")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("checkmark-circle.svg")},
        {QStringLiteral("desktopcomputer"), QStringLiteral("desktop-computer.svg")},
        {QStringLiteral("MenuBarIdle"), QStringLiteral("tray-idle.svg")},
        {QStringLiteral("MenuBarConnected"), QStringLiteral("tray-connected.svg")},
        {QStringLiteral("progress"), QStringLiteral("spinner.svg")},
        {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("exclamation-circle.svg")},      // brand red
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("exclamation-triangle.svg")},  // brand red
        // The same triangle in the warning orange of the restart prompt.
        {QStringLiteral("exclamationmark.triangle.fill.warning"), QStringLiteral("exclamation-triangle-warning.svg")},
    };
    const auto file = files.value(name);
    if (file.isEmpty()) return {};
    return QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/Theme/symbols/") + file);
}

}  // namespace tolvan::viewkit::theme
