#include "viewkit/theme/ViewEngine.h"

#include "viewkit/theme/BrandTheme.h"
#include "viewkit/theme/SymbolImageProvider.h"

#include <QIcon>
#include <QQmlEngine>
#include <QStandardPaths>

#include <set>

// Made by qt_add_qml_module for the theme's module.
void qml_register_types_Tolvan_Theme();

namespace tolvan::viewkit::theme {

void registerModuleOnce(void (*registerTypes)()) {
    static std::set<void (*)()> registered;
    if (registered.insert(registerTypes).second) registerTypes();
}

void prepareViewEngine(QQmlEngine &engine) {
    registerModuleOnce(qml_register_types_Tolvan_Theme);
    // Where qt_add_qml_module puts the modules; Qt 6.4's engines do not look there by themselves.
    const QString modules = QStringLiteral("qrc:/qt/qml");
    if (!engine.importPathList().contains(modules)) engine.addImportPath(modules);
    // The symbols come from the product's icon theme whatever the desktop's is, looked up in the
    // freedesktop places ($XDG_DATA_DIRS/icons), which not every Qt platform lists by itself.
    QStringList searchPaths = QIcon::themeSearchPaths();
    for (const QString &icons :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                   QStandardPaths::LocateDirectory)) {
        if (!searchPaths.contains(icons)) searchPaths.push_back(icons);
    }
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(BrandTheme::iconThemeName());
    const QString symbols = QStringLiteral("symbol");
    if (!engine.imageProvider(symbols)) engine.addImageProvider(symbols, new SymbolImageProvider);
}

}  // namespace tolvan::viewkit::theme
