#pragma once
#include "core/RemoteDisplay.h"

namespace tolvan::host {

// The order in which displays are listed: a main display before one that is not, and otherwise
// by name as a file browser orders names (letter case and accents aside, numbers inside a name by
// their value, so "Display 9" before "Display 10"). True when `a` goes before `b`; displays
// equal under both rules are equivalent, so a stable sort keeps their order.
bool displayOrder(const protocol::RemoteDisplay &a, const protocol::RemoteDisplay &b);

}  // namespace tolvan::host
