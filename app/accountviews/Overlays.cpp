/*
 * Caps the recovery column at recoveryMaxWidth(), but never beyond the offered width.
 */
#include "accountviews/Overlays.h"

#include <algorithm>

namespace tolvan::accountviews {

double Overlays::recoveryColumnWidth(double offeredWidth) {
    return std::min(offeredWidth, recoveryMaxWidth(offeredWidth));
}

}  // namespace tolvan::accountviews
