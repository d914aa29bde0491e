#pragma once
// What every shot program's views need before they load: the application's font and a QML engine
// prepared for the views, with its panel layout. Made after the QApplication.
#include "viewkit/theme/BrandTheme.h"
#include "viewkit/theme/PanelLayout.h"
#include "viewkit/theme/ViewEngine.h"

#include <QApplication>
#include <QFont>
#include <QQmlEngine>

namespace tolvan::shots {

struct ShotStage {
    ShotStage() { QApplication::setFont(QFont(viewkit::theme::BrandTheme::fontFamily())); }
    QQmlEngine engine;
    viewkit::theme::PanelLayout &layout = viewkit::theme::PanelLayout::of(engine);
};

}  // namespace tolvan::shots
