#pragma once

namespace tolvan::video {

// The nice value of the threads that carry the screen (encoding, decoding and the codecs' own
// slice threads, which inherit it when the codec starts them), so that frames keep their pace
// when the machine is busy.
constexpr int kMediaThreadNice = -10;

// Raises the calling thread to kMediaThreadNice where the system allows it (CAP_SYS_NICE or an
// RLIMIT_NICE that reaches it); otherwise leaves it as it is. Whether it was raised.
bool raiseMediaThreadPriority();

}  // namespace tolvan::video
