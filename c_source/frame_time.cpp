// A frame's time stamp as nanoseconds since 1970, whatever the board's epoch.
#include "SenvoraLib.h"

namespace {

// 1601-01-01 to 1970-01-01 in 100 ns units. A stamp at or past it counts
// from 1601: a stamp since 1970 reaches it only in the year 2339.
constexpr Uint64 kEpoch1601To1970 = 116444736000000000ull;

}  // namespace

// See SenvoraLib.h: u64Time (100 ns units, since 1970 or 1601) as
// nanoseconds since 1970; 0 for no stamp or no frame.
extern "C" Uint64 Senvora_frameTimeNs(const SenvoraOutData* frame) {
    if (!frame) return 0;
    Uint64 t = frame->u64Time;
    if (t >= kEpoch1601To1970) t -= kEpoch1601To1970;
    return t * 100;
}
