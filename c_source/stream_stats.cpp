// Stream statistics (stub until the counters land).
#include <cstring>

#include "SenvoraLib.h"

Uint32 Senvora_getStreamStats(SenvoraHandle, SenvoraStreamStats* stats) {
    if (!stats || stats->u32Size < 8) return USB_CAMERA_BUFFER_ERROR;
    const Uint32 size = stats->u32Size < sizeof(SenvoraStreamStats) ? stats->u32Size : Uint32(sizeof(SenvoraStreamStats));
    std::memset(reinterpret_cast<char*>(stats) + 4, 0, size - 4);
    return USB_CAMERA_NO_ERROR;
}
