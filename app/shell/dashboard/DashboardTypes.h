#pragma once

namespace tolvan::dashboard {

// Registers the host dashboard's QML types (module "Tolvan.Dashboard"); once per process, before
// its views load. Idempotent.
void registerDashboardTypes();

}  // namespace tolvan::dashboard
