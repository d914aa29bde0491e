#pragma once

namespace tolvan::room {

// How room data travels. Reliable data arrives once and in order; lossy data may be dropped on
// the way (a slow receiver loses it first) but never arrives out of order.
enum class DataReliability { Reliable, Lossy };

}  // namespace tolvan::room
