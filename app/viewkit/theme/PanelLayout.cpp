#include "viewkit/theme/PanelLayout.h"

#include "viewkit/theme/ViewEngine.h"

#include <QQmlEngine>

namespace tolvan::viewkit::theme {

PanelLayout &PanelLayout::of(QQmlEngine &engine) {
    prepareViewEngine(engine);
    return *engine.singletonInstance<PanelLayout *>(qmlTypeId("Tolvan.Theme", 1, 0, "PanelLayout"));
}

void PanelLayout::setHeight(double height) {
    // NaN compares unequal to everything, itself included, so it always notifies.
    const bool changed = !(height == m_height);
    m_height = height;
    if (changed) emit heightChanged();
}

}  // namespace tolvan::viewkit::theme
