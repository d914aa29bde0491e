#include "shell/dashboard/DashboardTypes.h"

#include "viewkit/theme/ViewEngine.h"

// Made by qt_add_qml_module for the module.
void qml_register_types_Tolvan_Dashboard();

namespace tolvan::dashboard {

void registerDashboardTypes() {
    viewkit::theme::registerModuleOnce(qml_register_types_Tolvan_Dashboard);
}

}  // namespace tolvan::dashboard
