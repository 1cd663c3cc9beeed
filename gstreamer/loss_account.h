// Where the frames the library lost fall among the frames it delivers.
//
// The library counts frames delivered and frames lost; the element reads
// those counters after every capture step, while the library's queue may
// already hold several of the step's frames. LossAccount queues each frame
// a step delivered with the number of frames lost before it (all of the
// step's losses go before its first frame), and gives each frame, as it is
// taken from the queue, its offset in the board's sequence of frames, so
// that a buffer's offset and DISCONT follow the board's frames.
//
// A plain value owned by the streaming thread; it knows nothing of
// GStreamer or of the library's calls.
#ifndef SENVORA_GST_LOSS_ACCOUNT_H
#define SENVORA_GST_LOSS_ACCOUNT_H

#include <cstdint>
#include <deque>

namespace senvora_gst {

class LossAccount {
public:
    // A frame taken from the queue: its offset, and how many frames were
    // lost right before it.
    struct Placed {
        uint64_t offset;
        uint64_t lost_before;
    };

    // Everything forgotten, offsets from 0 again (a new start).
    void reset();
    // The library's counters begin afresh (its stream started again): the
    // frames queued and their losses are forgotten, offsets go on.
    void restart();
    // The library's counters after a capture step. Counters lower than the
    // last ones seen were reset by the library and are taken as counting
    // from zero.
    void step(uint64_t delivered, uint64_t lost);
    // The frame at the head of the library's queue becomes the next buffer.
    Placed place_frame();
    // The frame at the head of the queue is skipped (a statistics frame, or
    // an empty one that counts as lost when `lost_itself`): its losses go to
    // the frame after it.
    void skip_frame(bool lost_itself);
    // The library's queue was emptied, `stale` frames in it: they and the
    // losses before them count as lost before the next frame.
    void flush(uint64_t stale);
    // A single-frame call delivered one frame, whatever the counters say
    // (the call empties the queue first): every loss so far goes before it.
    void single_frame();

private:
    uint64_t take_lost();

    std::deque<uint64_t> lost_before_;
    uint64_t pending_lost_ = 0;
    uint64_t seen_delivered_ = 0;
    uint64_t seen_lost_ = 0;
    uint64_t next_offset_ = 0;
};

}  // namespace senvora_gst

#endif
