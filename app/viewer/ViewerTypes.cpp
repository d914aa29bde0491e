#include "viewer/ViewerTypes.h"

#include "accountviews/AccountViewTypes.h"
#include "viewkit/theme/ViewEngine.h"

// Made by qt_add_qml_module for the module.
void qml_register_types_Tolvan_Viewer();

namespace tolvan::viewer {

void registerViewerTypes() {
    accountviews::registerAccountViewTypes();
    viewkit::theme::registerModuleOnce(qml_register_types_Tolvan_Viewer);
}

}  // namespace tolvan::viewer
