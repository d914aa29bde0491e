#pragma once

namespace tolvan::viewer {

// Registers the viewer's QML types (module "Tolvan.Viewer") and those of the modules its views
// use; once per process, before its views load. Idempotent.
void registerViewerTypes();

}  // namespace tolvan::viewer
