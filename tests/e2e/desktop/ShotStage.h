#pragma once
// What every shot program's views need before they load: the application's font and the shared
// theme, styles, overlays and panel layout registered for QML. Made after the QApplication.
#include "accountviews/BrandTheme.h"
#include "accountviews/ButtonStyles.h"
#include "accountviews/Overlays.h"
#include "accountviews/PanelLayout.h"
#include "accountviews/ViewTypes.h"

#include <QApplication>
#include <QFont>

namespace tolvan::shots {

struct ShotStage {
    ShotStage() {
        QApplication::setFont(QFont(accountviews::BrandTheme::fontFamily()));
        accountviews::registerViewTypes(theme, styles, overlays, layout);
    }
    accountviews::BrandTheme theme;
    accountviews::ButtonStyles styles;
    accountviews::Overlays overlays;
    accountviews::PanelLayout layout;
};

}  // namespace tolvan::shots
