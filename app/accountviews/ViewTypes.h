#pragma once

namespace tolvan::accountviews {

class BrandTheme;
class ButtonStyles;
class Overlays;
class PanelLayout;

// Makes the shared presenters known to QML as singletons of the module "Tolvan.Views" (Theme,
// ButtonStyles, Overlays, PanelLayout). Once per process, before the first view loads; the
// objects must outlive every view.
void registerViewTypes(BrandTheme &theme, ButtonStyles &styles, Overlays &overlays, PanelLayout &layout);

}  // namespace tolvan::accountviews
