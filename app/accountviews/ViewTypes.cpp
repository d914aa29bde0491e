/*
 * Publishes four existing objects to QML as version 1.0 singletons of one module, so the views
 * that import it share the same instances. The caller keeps ownership, as only their addresses are
 * registered.
 */
#include "accountviews/ViewTypes.h"

#include "accountviews/BrandTheme.h"
#include "accountviews/ButtonStyles.h"
#include "accountviews/Overlays.h"
#include "accountviews/PanelLayout.h"

#include <QQmlEngine>

namespace tolvan::accountviews {

void registerViewTypes(BrandTheme &theme, ButtonStyles &styles, Overlays &overlays, PanelLayout &layout) {
    constexpr const char *uri = "Tolvan.Views";
    qmlRegisterSingletonInstance(uri, 1, 0, "Theme", &theme);
    qmlRegisterSingletonInstance(uri, 1, 0, "ButtonStyles", &styles);
    qmlRegisterSingletonInstance(uri, 1, 0, "Overlays", &overlays);
    qmlRegisterSingletonInstance(uri, 1, 0, "PanelLayout", &layout);
}

}  // namespace tolvan::accountviews
