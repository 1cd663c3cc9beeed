/* The state of one camera's image stream, apart from the camera: the framing
 * chosen at open, the format the slots were sized for, the stream's
 * settings, the frame in progress (bytes so far, its start time,
 * resynchronisation, the board's frame counter and frame id), the slot copy
 * mode, and the stream statistics. Both frame assemblers work on it;
 * GjUsbCameraLib::DecodeFrameUseMarker/DecodeFrameUseUVC forward to them.
 * Tests, fuzzers and benchmarks drive the assemblers through it.
 *
 * Finished frames leave through `sink` (frame_sink.h): the slot being
 * filled, and its commit with a length and a time. The assemblers reach
 * nothing else of the camera.
 *
 * Threads: the assemblers and everything that changes the frame in progress
 * run on the thread pumping the stream (the producer of the queue). The
 * settings are written by set-up calls while no capture call runs (the
 * capture session hands the camera over, capture_session.h), except
 * forceRead, which an application may switch from any thread (an atomic,
 * read once per buffer). The statistics have that one writer at a time (the
 * capture step, or a caller's begin/open while no capture runs) and may be
 * read from any thread. */
#ifndef SENVORA_STREAM_STATE_H
#define SENVORA_STREAM_STATE_H

#include <atomic>

#include "frame_format.h"
#include "frame_sink.h"

/* Which assembler a board's stream needs. */
enum class StreamFraming : Uint8 { None, Marker, Header };

/* Stream statistics; see SenvoraStreamStats in SenvoraLib.h. Written by one
 * thread at a time with stream_count, read with relaxed loads from any
 * thread. */
struct StreamCounters {
    std::atomic<Uint64> delivered{0};
    std::atomic<Uint64> lostCounterGap{0};
    std::atomic<Uint64> lostQueueFull{0};
    std::atomic<Uint64> lostBadLength{0};
    std::atomic<Uint64> lostResync{0};
    std::atomic<Uint64> lostTimeout{0};
    std::atomic<Uint64> resyncs{0};
    std::atomic<Uint64> restarts{0};
    std::atomic<Uint64> bytesReceived{0};
    std::atomic<Uint64> bytesDelivered{0};
    std::atomic<Uint64> empty{0};
};

/* Adds n to a counter of the single writer: a plain load and store, no
 * read-modify-write, so the frame path pays no locked instruction. */
inline void stream_count(std::atomic<Uint64>& counter, Uint64 n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

/* Why the frame in progress is being discarded (see StreamState::resync). */
/* Delivered: the frame went out already, cut to its slot (force-read).
 * TooLong: the frame itself ran past its slot (header stream). */
enum class ResyncCause : Uint8 { None, Overrun, Timeout, BufferChange, BadStart, Delivered, TooLong };

struct StreamState {
    FrameSink* sink = nullptr;               /* where finished frames go */

    /* Set at open and configuration. */
    StreamFraming framing = StreamFraming::None;         /* from the board type, once at open */
    ImageFormat format;                      /* the configured geometry and format */
    Uint32 slotBytes = 0;                    /* size of each slot buffer (0: none) */
    Uint32 markerPacket = kMarkerPacketSize; /* packet size of the marker stream */
    bool streamingCopy = false;              /* slots filled with streaming stores (frames too large to stay cached) */
    /* Settings: what the camera's modes ask of the assemblers. */
    std::atomic<bool> forceRead{false};      /* frames of a wrong length are delivered, cut to the slot (enableForceRead) */
    bool countsGaps = true;                  /* marker counter gaps are losses: not in trigger or single-frame mode */
    bool boardClock = false;                 /* marker frames carry the board's time (firmware and CPLD qualify) */

    /* The frame in progress. */
    Uint32 lenbase = 0;                      /* its bytes already in the slot being filled */
    Uint64 frameTime = 0;                    /* host time its first bytes arrived at (gettimestamp) */
    /* Its start was lost (an overrun, a timed-out transfer that carried
     * data, the buffers replaced mid-stream, a JPEG start missing): the
     * assemblers discard the stream up to the next frame boundary instead of
     * taking its tail for a frame. The frame is counted lost, once, by its
     * cause, when the boundary arrives. */
    bool resync = false;
    ResyncCause resyncCause = ResyncCause::None;
    Uint16 frameCnt = 0;                     /* marker counter of the last image frame seen */
    bool frameCntSeen = false;               /* frameCnt holds a counter of this stream */
    Uint8 framePolar = 0;                    /* header frame id of the frame in progress */

    StreamCounters stats;
};

/* The framing a board's stream has, by device USB type (1..4) and product
 * id: marker framing for types 1 and 2 and the marker-framed USB 3 model,
 * header framing for other USB 3 boards, none otherwise. Any thread. */
StreamFraming stream_framing_for(Uint8 devUsbType, Uint32 productId);

/* Bytes of each bulk transfer of a stream at transfer level level (0..128):
 * 131072 for level 0, level x 2048 otherwise; on header-framed streams
 * rounded up to whole 16384-byte packets, since every transfer must start
 * on a packet (levels 1..8 give 16384, 9..16 give 32768, ...). Any thread. */
Uint32 stream_transfer_bytes(Uint32 level, StreamFraming framing);

/* Assembles frames from one completed transfer buffer with the stream's
 * framing (marker: decode_marker.cpp, header: decode_header.cpp; None: 0).
 * finished counts the frames the buffer finished, committed or dropped.
 * Returns the assembler's status (above 255) or the frame count. Producer
 * thread. */
Uint32 stream_assemble_marker(StreamState& s, Uint8* data, Uint32 len, Uint8& finished);
Uint32 stream_assemble_header(StreamState& s, Uint8* data, Uint32 len, Uint8& finished);
Uint32 stream_assemble(StreamState& s, Uint8* data, Uint32 len, Uint8& finished);

/* The board starts its stream afresh (capture started or armed): the bytes
 * of a frame that the last stop cut short can never be completed, and the
 * board's counter starts over. Drops the frame in progress without counting
 * it: a frame whose end the board never sent is no frame the stream
 * contained (a stop, an unplug or a failed transfer cut it). Producer side,
 * while no capture runs. */
void stream_restart(StreamState& s);

/* Why a frame that ended badly was lost: the statistic it is counted under
 * (SenvoraStreamStats u64LostBadLength, u64LostResync, u64LostTimeout). */
enum class FrameLoss : Uint8 { BadLength, Resync, Timeout };

/* The one way a frame that ended badly ends (no end marker, cut short, too
 * long, a start lost to an overrun, a timeout or replaced buffers): its
 * bytes are dropped (lenbase 0, nothing is published) and it is counted
 * lost once, under cause. The next frame starts clean. Producer side. */
void stream_drop_frame(StreamState& s, FrameLoss cause);

/* The frame in progress has lost bytes (cause): discard the stream up to the
 * next frame boundary; the frame is counted lost there. Producer side. */
void stream_resync(StreamState& s, ResyncCause cause);

/* Ends a resynchronisation at a frame boundary: drops the discarded frame
 * (stream_drop_frame, by its cause; not counted again when it was delivered
 * cut) and clears the state. Producer side. */
void stream_resync_done(StreamState& s);

/* Zeroes every statistic. Caller's thread, while no capture runs. */
void stream_stats_reset(StreamState& s);

#endif
