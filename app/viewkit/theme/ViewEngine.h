#pragma once

class QQmlEngine;

namespace tolvan::viewkit::theme {

// Makes the views' QML modules (Tolvan.*, in the resources under qrc:/qt/qml) known to `engine`,
// registers the theme's types (module "Tolvan.Theme") and gives it the symbols' images (the
// icon theme set to the product's). Every engine that loads a view is
// prepared once before; preparing it again does nothing.
void prepareViewEngine(QQmlEngine &engine);

// Runs a QML module's type registration (the qml_register_types_<URI> that qt_add_qml_module
// makes) the first time it is given; later calls with it do nothing. Main thread only.
void registerModuleOnce(void (*registerTypes)());

}  // namespace tolvan::viewkit::theme
