/*
 * Writes the pairing code as a one-member JSON object.
 */
#include "core/MacPairRequest.h"

namespace tolvan::protocol {

Json MacPairRequest::toJson() const {
    return ObjectWriter().add("code", code).take();
}

}  // namespace tolvan::protocol
