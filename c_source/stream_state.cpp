// The stream state's own operations: the framing rule, the assembler
// dispatch, restarts, resynchronisation and the statistics. See
// stream_state.h.
#include "stream_state.h"

#include <initializer_list>

#include "GjUsbCameraLib.h"
#include "board_table.h"
#include "log.h"

StreamFraming stream_framing_for(Uint8 devUsbType, Uint32 productId) {
    // The product test comes before the type test below, so a type 3 or 4 board that
    // board_marker_product accepts gets Marker, not Header.
    if (devUsbType == 1 || devUsbType == 2 || board_marker_product(productId))
        return StreamFraming::Marker;
    if (devUsbType == 3 || devUsbType == 4) return StreamFraming::Header;
    return StreamFraming::None;
}

Uint32 stream_transfer_bytes(Uint32 level, StreamFraming framing) {
    constexpr Uint32 kDefaultTransfer = 131072;
    constexpr Uint32 kLevelBytes = 2048;
    // Returned without rounding for either framing: 131072 is already eight whole 16384-byte
    // packets.
    if (level == 0) return kDefaultTransfer;
    const Uint32 bytes = level * kLevelBytes;
    if (framing != StreamFraming::Header) return bytes;
    // Level 9 gives 18432 bytes, which becomes 32768 on a header stream and stays 18432 on a
    // marker stream.
    return Uint32(frame_round_up(bytes, kHeaderPacketSize));
}

Uint32 stream_assemble(StreamState& s, Uint8* data, Uint32 len, Uint8& finished) {
    switch (s.framing) {
    case StreamFraming::Marker: return stream_assemble_marker(s, data, len, finished);
    case StreamFraming::Header: return stream_assemble_header(s, data, len, finished);
    default: finished = 0; return 0;
    }
}

void stream_restart(StreamState& s) {
    // Cleared here and not through stream_drop_frame, which would count a loss.
    s.lenbase = 0;
    s.resync = false;
    s.resyncCause = ResyncCause::None;
    // frameCnt keeps its old value; this flag alone marks it as stale.
    s.frameCntSeen = false;
}

void stream_resync(StreamState& s, ResyncCause cause) {
    // The first cause stands: an overrun after a timeout is still counted under lostTimeout, and
    // resyncs rises once.
    if (s.resync) return;  // one frame, however many times it overran
    s.resync = true;
    s.resyncCause = cause;
    stream_count(s.stats.resyncs);
    // Indexed by the value of ResyncCause, so the texts must follow the enumerators' order and a
    // new cause needs its own entry.
    static const char* const why[] = {"", "a frame overran its slot", "a transfer timed out",
                                      "the buffers were replaced during capture", "a frame started badly",
                                      "a frame was cut at its slot's end", "a frame ran past its slot"};
    SENVORA_DEBUG("resync: %s; skipping to the next frame boundary", why[static_cast<int>(cause)]);
}

void stream_drop_frame(StreamState& s, FrameLoss cause) {
    s.lenbase = 0;
    switch (cause) {
    case FrameLoss::BadLength: stream_count(s.stats.lostBadLength); break;
    case FrameLoss::Resync: stream_count(s.stats.lostResync); break;
    case FrameLoss::Timeout: stream_count(s.stats.lostTimeout); break;
    }
}

void stream_resync_done(StreamState& s) {
    switch (s.resyncCause) {
    case ResyncCause::None: break;
    case ResyncCause::Delivered: s.lenbase = 0; break;  // went out already, cut
    case ResyncCause::Timeout: stream_drop_frame(s, FrameLoss::Timeout); break;
    case ResyncCause::BadStart:
    case ResyncCause::TooLong: stream_drop_frame(s, FrameLoss::BadLength); break;
    // Overrun and BufferChange end here.
    default: stream_drop_frame(s, FrameLoss::Resync); break;
    }
    s.resync = false;
    // Reset only after the switch, which picks the statistic from it.
    s.resyncCause = ResyncCause::None;
}

void stream_stats_reset(StreamState& s) {
    StreamCounters& c = s.stats;
    // The counters are listed by hand: one added to StreamCounters but not here would keep its old
    // count across a reset.
    for (std::atomic<Uint64>* p :
         {&c.delivered, &c.lostCounterGap, &c.lostQueueFull, &c.lostBadLength, &c.lostResync,
          &c.lostTimeout, &c.resyncs, &c.restarts, &c.bytesReceived, &c.bytesDelivered, &c.empty})
        p->store(0, std::memory_order_relaxed);
}
