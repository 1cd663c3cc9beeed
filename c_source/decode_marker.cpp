// Frame assembly from the marker-framed stream of USB 2 boards.
//
// The stream is a run of fixed-size packets (StreamState::markerPacket bytes);
// after each frame's data packets comes one marker packet carrying the frame
// kind, the frame counter, the board's timestamp and the number of valid
// bytes in the frame's last data packet. The assembler is a pure function of
// the buffer and the stream state (stream_state.h): finished frames leave
// through its sink, and no USB call happens here. Image bytes are copied once, straight from the transfer buffer into
// the slot being filled, and never past the slot's size. The bytes of a frame are copied in
// L1-sized blocks, each searched for the marker right after the copy while
// it is still in the cache: for fixed-length formats up to the packet where
// the marker is due (which is then checked first, so a marker found before
// it is an early end), for JPEG as far as the buffer and the slot go. A
// stream out of step is searched first and stored at each marker and at the
// buffer end.
#include <cstdio>
#include <cstring>

#include "GjUsbCameraLib.h"  // IsMarker, DecodeFrameUseMarker, gettimestamp, checkJPG
#include "frame_copy.h"
#include "log.h"
#include "frame_format.h"
#include "stream_state.h"

namespace {

// Bytes copied before the copied packets are searched for a marker: small
// enough that they are still in the L1 cache when the search reads them.
// Streaming copies take larger blocks, as each one ends with a fence.
constexpr Uint32 kCopyBlock = 8192;
constexpr Uint32 kCopyBlockStreaming = 32768;
static_assert(kCopyBlock % 4096 == 0 && kCopyBlockStreaming % 4096 == 0,
              "blocks of 512-byte packets are whole groups of eight");

// Space of the slot being filled: the slot size, or 0 when it has no buffer.
inline Uint32 slot_capacity(StreamState& s) { return s.sink->slot() ? s.slotBytes : 0; }

// Appends up to n bytes from src at offset lenbase of the slot being filled,
// stopping at the end of the slot buffer. Returns the bytes stored.
inline Uint32 store_bounded(StreamState& s, const Uint8* src, Uint32 n, Uint32 lenbase) {
    const Uint32 cap = slot_capacity(s);
    if (lenbase >= cap) return 0;
    if (n > cap - lenbase) n = cap - lenbase;
    if (n) frame_copy(s.sink->slot() + lenbase, src, n, s.streamingCopy);
    return n;
}

// Counts the frames a marker's counter shows the host never saw: those
// between the last image marker seen and this one. Not in single-frame
// mode, where the board counts frames the host does not ask for.
inline void count_counter_gap(StreamState& s, Uint16 counter) {
    if (!s.frameCntSeen || !s.countsGaps) return;
    const Uint16 gap = Uint16(counter - s.frameCnt - 1);
    if (gap) stream_count(s.stats.lostCounterGap, gap);
}

// Handles one marker packet. pending holds the dataOff bytes of the frame that
// lie right before the marker and are not stored yet. Updates the frame count
// of the call, the call's result and lenbase (0 afterwards).
void handle_marker(StreamState& s, const Uint8* pending, Uint32 dataOff, Uint8* marker,
                   Uint32& lenbase, Uint8& finished, Uint32& result) {
    FrameSink& sink = *s.sink;
    const Uint32 P = s.markerPacket;
    const bool statistics = marker[11] != 0;
    const Uint16 counter = Uint16((Uint32(marker[14]) << 8) | marker[15]);
    if (!statistics) count_counter_gap(s, counter);
    if (s.resync) {
        // The end of a frame whose start was lost (already reported, or
        // discarded with the old buffers): nothing of it is stored.
        stream_resync_done(s);
        if (!statistics) {
            s.frameCnt = counter;
            s.frameCntSeen = true;
        }
        lenbase = 0;
        return;
    }
    // The board's time, where its clock qualifies; 0 otherwise.
    const Uint64 time = s.boardClock ? marker_board_time(marker) : 0;

    // The last data packet is sent full length; only lastNumber of its bytes
    // are image data. A count of 0 (or one not below the packet size) means
    // no padding; padding beyond the bytes seen leaves an empty frame.
    const Uint32 lastNumber = (Uint32(marker[P - 2]) << 8) | marker[P - 1];
    const Uint64 seen = Uint64(lenbase) + dataOff;
    const Uint64 padding = (lastNumber != 0 && lastNumber < P) ? P - lastNumber : 0;
    Uint64 realLength = seen > padding ? seen - padding : 0;

    const Uint32 cap = slot_capacity(s);

    if (statistics) {
        const Uint32 stored = lenbase + store_bounded(s, pending, dataOff, lenbase);
        count_frame(finished);
        sink.commit(Uint32(realLength < stored ? realLength : stored), time, true);
    } else if (frame_length_accepted(s.format, realLength) && realLength <= cap) {
        const bool inSequence = !s.frameCntSeen || counter == Uint16(s.frameCnt + 1);
        if (!inSequence && s.countsGaps) result = USB_CAMERA_FRAME_INDEX_ERROR;
        const Uint32 stored = lenbase + store_bounded(s, pending, dataOff, lenbase);
        count_frame(finished);
        // realLength <= min(seen, cap) == stored here.
        Uint32 size = Uint32(realLength < stored ? realLength : stored);
        if (s.format.mode == FORMAT_MODE_JPG) size = Uint32(checkJPG(size, sink.slot()) + 1);
        sink.commit(size, time, false);
    } else if (s.forceRead.load(std::memory_order_relaxed)) {
        // Deliver what there is, cut to the slot buffer: the frame's bytes
        // continue those already stored.
        if (realLength > cap) realLength = cap;
        const Uint32 stored = lenbase + store_bounded(s, pending, dataOff, lenbase);
        count_frame(finished);
        sink.commit(Uint32(realLength < stored ? realLength : stored), time, false);
        result = USB_CAMERA_DATA_LEN_ERROR;
    } else {
        count_frame(finished);
        stream_drop_frame(s, FrameLoss::BadLength);
        SENVORA_WARNING("USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:%d", int(Uint32(realLength)));
        result = USB_CAMERA_DATA_LEN_ERROR;
    }

    if (!statistics) {
        s.frameCnt = counter;
        s.frameCntSeen = true;
    }
    lenbase = 0;
}

// Whether the packet at p has bytes 6..9 of a marker (a cheap first test).
inline bool marker_word(const Uint8* p) {
    Uint32 word;
    std::memcpy(&word, p + 6, 4);
    return word == kMarkerWord;
}

// Whether one of the eight packets of P bytes from p on has bytes 6..9 of a
// marker.
inline bool group_may_hold_marker(const Uint8* p, Uint32 P) {
    return marker_word(p) || marker_word(p + P) || marker_word(p + 2 * P) || marker_word(p + 3 * P) ||
           marker_word(p + 4 * P) || marker_word(p + 5 * P) || marker_word(p + 6 * P) ||
           marker_word(p + 7 * P);
}

// Offset of the first marker packet at a packet boundary off + k * P that
// lies wholly within [off, end), or end when there is none. The search steps
// eight packets at a time on the 32-bit test of bytes 6..9, then confirms a
// candidate packet by packet on bytes 4..9. kFixedP, when not 0, is the
// packet size known at compile time (then packet is ignored).
template <Uint32 kFixedP>
Uint32 find_marker_in(const Uint8* data, Uint32 off, Uint32 end, Uint32 packet) {
    const Uint32 P = kFixedP ? kFixedP : packet;
    if (off > end || end - off < P) return end;
    Uint32 count = (end - off - P) / P + 1;  // packets wholly in the range
    const Uint8* p = data + off;
    for (;;) {
        while (count >= 8 && __builtin_expect(!group_may_hold_marker(p, P), 1)) {
            p += 8 * P;
            count -= 8;
        }
        if (count == 0) return end;
        // The group with a candidate, or the last packets.
        for (Uint32 k = count < 8 ? count : 8; k; --k, --count, p += P) {
            if (marker_word(p) && std::memcmp(p + kMarkerCompareFrom, kMarkerSignature + kMarkerCompareFrom,
                                              sizeof kMarkerSignature - kMarkerCompareFrom) == 0)
                return Uint32(p - data);
        }
    }
}

// find_marker_in for packets of P bytes, with the usual 512-byte packet
// compiled for its size.
inline Uint32 find_marker(const Uint8* data, Uint32 off, Uint32 end, Uint32 P) {
    return P == 512 ? find_marker_in<512>(data, off, end, P) : find_marker_in<0>(data, off, end, P);
}

// find_marker over the n bytes from pos on, n a multiple of 4096 (whole
// groups of eight 512-byte packets): tested group by group, and only a group
// with a candidate is searched packet by packet.
inline Uint32 find_marker_in_groups(const Uint8* data, Uint32 pos, Uint32 n) {
    constexpr Uint32 kGroup = 8 * 512;
    for (Uint32 g = 0; g < n; g += kGroup)
        if (__builtin_expect(group_may_hold_marker(data + pos + g, 512), 0))
            return find_marker(data, pos + g, pos + n, 512);
    return pos + n;
}

// End of the bytes of the frame in progress that may be copied ahead of the
// marker search, or 0 when none may. Copying ahead needs the stream in step
// (not resynchronising, lenbase whole packets) and room in the slot:
// - fixed-length formats (at most the frame's packets seen so far): up to the
//   packet where the marker is due, or to len, when all of it fits the slot;
// - JPEG (any length): up to len or to where the slot is full. The marker
//   ends the frame somewhere in between; the bytes of the block it lies in
//   that were copied past it stay unused beyond the frame in its slot.
Uint32 copy_ahead_end(StreamState& s, Uint32 len, Uint32 dataStart, Uint32 lenbase) {
    const Uint32 P = s.markerPacket;
    if (s.resync || lenbase % P != 0 || dataStart >= len) return 0;
    const Uint32 cap = slot_capacity(s);
    if (lenbase >= cap) return 0;
    if (s.format.mode == FORMAT_MODE_JPG) {
        if (len - dataStart <= cap - lenbase) return len;
        // Whole packets only, so that the search after it stays on the grid.
        const Uint32 room = (cap - lenbase) / P * P;
        return room ? dataStart + room : 0;
    }
    Uint32 length = 0;
    if (!frame_fixed_length(s.format, length)) return 0;
    // The last data packet is sent whole: the marker follows the frame's
    // length rounded up to the packet.
    const Uint64 dataBytes = (Uint64(length) + P - 1) / P * P;
    if (lenbase > dataBytes) return 0;
    const Uint64 due = Uint64(dataStart) + (dataBytes - lenbase);
    const Uint32 end = due < len ? Uint32(due) : len;
    if (end <= dataStart || end - dataStart > cap - lenbase) return 0;
    return end;
}

}  // namespace

// Whether pu8Data starts a marker packet: bytes 4..8 are 5, 6, 7, 8, 9 and
// byte 9 is 0xAA (bytes 0..3 are not compared). pu8Data must have 10
// readable bytes. Any thread.
BOOL GjUsbCameraLib::IsMarker(Uint8* pu8Data) {
    return std::memcmp(pu8Data + kMarkerCompareFrom, kMarkerSignature + kMarkerCompareFrom,
                       sizeof kMarkerSignature - kMarkerCompareFrom) == 0;
}

// Assembles frames from one completed transfer buffer of the marker stream
// into the stream's queue. s.lenbase is the number of bytes of the frame in
// progress already in the slot being filled, on entry and on return;
// finished counts the frames this buffer finished, committed or dropped.
// Returns the last error of the buffer (USB_CAMERA_DATA_LEN_ERROR,
// USB_CAMERA_FRAME_INDEX_ERROR; an overrun at the buffer end replaces an
// earlier one), otherwise the number of finished frames. Runs on the thread
// pumping the stream; makes no USB call.
Uint32 stream_assemble_marker(StreamState& s, Uint8* pu8Data, Uint32 len, Uint8& finished) {
    finished = 0;
    Uint32 result = 0;
    if (!pu8Data || len == 0) return 0;

    Uint32& lenbase = s.lenbase;
    const Uint32 P = s.markerPacket;
    int64_t hostTime = 0;
    bool haveHostTime = false;
    auto stampHostTime = [&]() {
        if (!haveHostTime) {
            hostTime = gettimestamp();
            haveHostTime = true;
        }
        s.frameTime = Uint64(hostTime);
    };
    if (lenbase == 0) stampHostTime();

    // Markers are recognised at packet boundaries only. dataStart is the
    // first byte not yet stored (just after the last marker, or the buffer
    // start).
    Uint32 dataStart = 0;
    if (P >= kMinMarkerPacket) {
        const Uint32 want = s.streamingCopy ? kCopyBlockStreaming : kCopyBlock;
        const Uint32 block = (want / P ? want / P : 1) * P;
        Uint32 off = 0;  // first packet boundary not searched yet
        for (;;) {
            Uint32 m = len;  // the next marker, len while none is found
            if (const Uint32 end = copy_ahead_end(s, len, dataStart, lenbase)) {
                // Copy block by block and search each block just copied. A
                // marker found there ends the frame; the bytes copied past it
                // lie beyond the frame in its slot and are not part of it.
                Uint8* dst = s.sink->slot() + lenbase;
                const bool streaming = s.streamingCopy;
                // Blocks of 512-byte packets are whole groups of eight: those
                // take the inline search, the usual block size as a constant,
                // its group test unrolled.
                const bool grouped = P == 512;
                Uint32 pos = dataStart;
                for (; end - pos >= block; pos += block, dst += block) {
                    frame_copy(dst, pu8Data + pos, block, streaming);
                    m = !grouped              ? find_marker(pu8Data, pos, pos + block, P)
                        : block == kCopyBlock ? find_marker_in_groups(pu8Data, pos, kCopyBlock)
                                              : find_marker_in_groups(pu8Data, pos, block);
                    if (m < pos + block) break;
                    m = len;
                }
                if (m == len && pos < end) {  // the rest, less than a block
                    frame_copy(dst, pu8Data + pos, end - pos, streaming);
                    m = find_marker(pu8Data, pos, end, P);
                    if (m >= end) m = len;
                }
                const Uint32 stored = (m < len ? m : end) - dataStart;
                lenbase += stored;
                dataStart += stored;
                off = dataStart;
            }
            // Search the rest (first of all the packet where the marker is
            // due, when the bytes up to it were copied).
            if (m == len) m = find_marker(pu8Data, off, len, P);
            if (m >= len) break;
            handle_marker(s, pu8Data + dataStart, m - dataStart, pu8Data + m, lenbase, finished, result);
            dataStart = off = m + P;
            // A frame starting inside this buffer gets the host time too, so
            // that one ended by an overrun (no marker) carries a time of its own.
            if (dataStart < len) stampHostTime();
        }
    }

    // The bytes after the last marker belong to the next frame.
    const Uint32 pending = len - dataStart;
    const Uint32 cap = slot_capacity(s);
    if (lenbase <= cap && pending <= cap - lenbase) {
        // While resynchronising the bytes are only counted, so that a stream
        // that never shows its marker again still reports an overrun.
        if (!s.resync) store_bounded(s, pu8Data + dataStart, pending, lenbase);
        lenbase += pending;
        return Senvora_isCaptureStatus(result) ? result : finished;
    }
    count_frame(finished);
    const bool delivered = s.forceRead.load(std::memory_order_relaxed) && !s.resync;
    if (delivered) {
        store_bounded(s, pu8Data + dataStart, pending, lenbase);
        s.sink->commit(cap, s.frameTime, false);
    }
    // The rest of this frame arrives in later buffers: skip it up to its marker.
    lenbase = 0;
    stream_resync(s, delivered ? ResyncCause::Delivered : ResyncCause::Overrun);
    return USB_CAMERA_DATA_LEN_ERROR;
}

// The documented member over the camera's stream state: assembles frames from
// one completed transfer buffer of the marker stream (see
// stream_assemble_marker). u32Lenbase is the number of bytes of the frame in
// progress, on entry and on return; u8FrameFinishFlag counts the frames this
// buffer finished. Returns as stream_assemble_marker; 0 for a null buffer or
// a length of 0 or less. Runs on the thread pumping capture().
Uint32 GjUsbCameraLib::DecodeFrameUseMarker(Uint8* pu8Data, Int32 s32DataLen, Uint32& u32Lenbase,
                                            Uint8& u8FrameFinishFlag) {
    u8FrameFinishFlag = 0;
    if (!pu8Data || s32DataLen <= 0) return 0;
    stream.lenbase = u32Lenbase;
    const Uint32 r = stream_assemble_marker(stream, pu8Data, Uint32(s32DataLen), u8FrameFinishFlag);
    u32Lenbase = stream.lenbase;
    return r;
}
