#pragma once

namespace tolvan::accountviews {

// Registers the sign-in and account views' QML types (module "Tolvan.AccountViews"); once per
// process, before their views load. Idempotent.
void registerAccountViewTypes();

}  // namespace tolvan::accountviews
