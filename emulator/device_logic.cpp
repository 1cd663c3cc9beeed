/* The clock the device logic and its buses share. */
#include "device_logic.h"

#include <ctime>

namespace senvora_emu {

/* CLOCK_MONOTONIC in nanoseconds; any thread. */
int64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace senvora_emu
