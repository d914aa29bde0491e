#pragma once

class QQmlEngine;

namespace tolvan::viewkit::theme {

// Makes the views' QML modules (Tolvan.*, in the resources under qrc:/qt/qml) known to `engine`
// and registers the theme's types (module "Tolvan.Theme"). Every engine that loads a view is
// prepared once before; preparing it again does nothing.
void prepareViewEngine(QQmlEngine &engine);

// Runs a QML module's type registration (the qml_register_types_<URI> that qt_add_qml_module
// makes) the first time it is given; later calls with it do nothing. Main thread only.
void registerModuleOnce(void (*registerTypes)());

}  // namespace tolvan::viewkit::theme
