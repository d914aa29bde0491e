#include "accountviews/BrandTheme.h"

#include <QHash>

namespace tolvan::accountviews {

QUrl BrandTheme::symbol(const QString &name) {
    // Symbol names as the views use them → our own SVG files in the resources.
    static const QHash<QString, QString> files{
        {QStringLiteral("ProductLogo"), QStringLiteral("product-logo.svg")},
        {QStringLiteral("gearshape"), QStringLiteral("gear.svg")},
        {QStringLiteral("MenuBarIdle"), QStringLiteral("tray-idle.svg")},
        {QStringLiteral("MenuBarConnected"), QStringLiteral("tray-connected.svg")},
        {QStringLiteral("progress"), QStringLiteral("spinner.svg")},
    };
    const auto file = files.value(name);
    if (file.isEmpty()) return {};
    return QUrl(QStringLiteral("qrc:/accountviews/symbols/") + file);
}

}  // namespace tolvan::accountviews
