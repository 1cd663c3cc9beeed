/* The narrow way finished frames leave a frame assembler: the slot being
 * filled, its commit with a length and a time, and nothing else of the
 * camera. A frame that ends badly is dropped in the stream state itself
 * (stream_drop_frame, stream_state.h): the queue never hears of it.
 *
 * The camera's frame queue implements it (CameraFrameSink, frame_queue.cpp);
 * tests may put their own in a StreamState. Producer side: called only on
 * the thread running the assembler. */
#ifndef SENVORA_FRAME_SINK_H
#define SENVORA_FRAME_SINK_H

#include "common.h"

class FrameSink {
public:
    virtual ~FrameSink() = default;

    /* The buffer of the slot being filled (StreamState::slotBytes bytes), or
     * null when the slot has none. The same until the next commit. */
    virtual Uint8* slot() = 0;

    /* The slot being filled holds a finished frame: its first size bytes,
     * taken at time (100 ns units; see SenvoraOutData::u64Time), a
     * statistics frame when statistics is true. Publishes it (a full queue
     * loses it, counted so) and makes the next slot the one being filled. */
    virtual void commit(Uint32 size, Uint64 time, bool statistics) = 0;
};

#endif
