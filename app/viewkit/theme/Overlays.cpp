/*
 * Computes the veil's colour and the recovery column's width from the limits in the class.
 */
#include "viewkit/theme/Overlays.h"

#include "viewkit/theme/BrandTheme.h"

#include <algorithm>

namespace tolvan::viewkit::theme {

QColor Overlays::veil(bool opaque) {
    return BrandTheme::faded(Qt::white, veilOpacity(opaque));
}

// An offer of 500 stays 500, as its maximum is infinite; 800 is cut to 430.
double Overlays::recoveryColumnWidth(double offeredWidth) {
    return std::min(offeredWidth, recoveryMaxWidth(offeredWidth));
}

}  // namespace tolvan::viewkit::theme
