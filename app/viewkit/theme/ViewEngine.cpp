#include "viewkit/theme/ViewEngine.h"

#include <QQmlEngine>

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
}

}  // namespace tolvan::viewkit::theme
