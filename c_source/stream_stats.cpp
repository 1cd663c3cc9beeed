// Stream statistics: the counters of a camera's stream state, copied into the
// caller's record.
#include <cstddef>
#include <cstring>

#include "GjUsbCameraLib.h"
#include "SenvoraLib.h"
#include "stream_state.h"

// Fills stats with the counters of the camera's stream, counted since the
// last Senvora_beginCaptureImage (or open): as many bytes as stats->u32Size
// says the caller's record holds (at most sizeof(SenvoraStreamStats); a
// field cut by the size is not written). u64FramesLost is the sum of the
// causes. Returns 0, or USB_CAMERA_BUFFER_ERROR when stats is null or its
// u32Size is below 8. Any thread: each counter is read whole (an atomic
// load), the record is not one snapshot of all of them.
Uint32 Senvora_getStreamStats(SenvoraHandle useHandle, SenvoraStreamStats* stats) {
    if (!stats || stats->u32Size < 8) return USB_CAMERA_BUFFER_ERROR;
    const Uint32 size = stats->u32Size < sizeof(SenvoraStreamStats) ? stats->u32Size
                                                                     : Uint32(sizeof(SenvoraStreamStats));
    SenvoraStreamStats all{};
    all.u32Size = size;
    if (useHandle) {
        const GjUsbCameraLib* cam = static_cast<GjUsbCameraLib*>(static_cast<UsbCameraLib*>(useHandle));
        const StreamCounters& c = cam->streamState().stats;
        auto get = [](const std::atomic<Uint64>& v) { return v.load(std::memory_order_relaxed); };
        // Where the transfer ring's buffers are (transfer_ring.cpp, ring_reserve).
        all.u32TransferMemory = cam->transferMemory();
        all.u64FramesDelivered = get(c.delivered);
        all.u64LostCounterGap = get(c.lostCounterGap);
        all.u64LostQueueFull = get(c.lostQueueFull);
        all.u64LostBadLength = get(c.lostBadLength);
        all.u64LostResync = get(c.lostResync);
        all.u64LostTimeout = get(c.lostTimeout);
        all.u64FramesLost = all.u64LostCounterGap + all.u64LostQueueFull + all.u64LostBadLength +
                            all.u64LostResync + all.u64LostTimeout;
        all.u64Resyncs = get(c.resyncs);
        all.u64Restarts = get(c.restarts);
        all.u64BytesReceived = get(c.bytesReceived);
        all.u64BytesDelivered = get(c.bytesDelivered);
        all.u64FramesEmpty = get(c.empty);
    }
    // Whole fields only, so that a caller's shorter record is never half written.
    constexpr size_t kHead = offsetof(SenvoraStreamStats, u64FramesDelivered);
    size_t n = size;
    if (n > kHead) n = kHead + (n - kHead) / sizeof(Uint64) * sizeof(Uint64);
    std::memcpy(reinterpret_cast<char*>(stats) + 4, reinterpret_cast<const char*>(&all) + 4, n - 4);
    return USB_CAMERA_NO_ERROR;
}
