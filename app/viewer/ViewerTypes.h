#pragma once

namespace tolvan::viewer {

// Registers the viewer's QML types (module "Tolvan.Viewer"); once, before its views load.
void registerViewerTypes();

}  // namespace tolvan::viewer
