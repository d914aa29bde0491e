#include "accountviews/PanelLayout.h"

namespace tolvan::accountviews {

void PanelLayout::setHeight(double height) {
    // NaN compares unequal to everything, itself included, so it always notifies.
    const bool changed = !(height == m_height);
    m_height = height;
    if (changed) emit heightChanged();
}

}  // namespace tolvan::accountviews
