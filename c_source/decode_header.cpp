// Frame assembly from the header-framed stream of USB 3 boards.
//
// A transfer buffer holds packets of 16384 bytes (the last one may be
// shorter). Each starts with a 16-byte header: byte 0 is 0x0C, byte 1 bit 0
// is the frame id (it toggles at every new frame) and bit 1 marks the frame's
// last packet (frame_format.h). The payload after the header is copied once,
// straight into the slot being filled, never past the slot's size. The
// assembler works on the stream state (stream_state.h); finished frames
// leave through its sink, and no USB call happens here.
#include <cstdio>
#include <cstring>

#include "GjUsbCameraLib.h"  // DecodeFrameUseUVC, gettimestamp
#include "frame_copy.h"
#include "log.h"
#include "frame_format.h"
#include "stream_state.h"

namespace {

constexpr Uint32 kPacketSize = kHeaderPacketSize;
constexpr Uint8 kFrameIdBit = kHeaderFrameIdBit;
constexpr Uint8 kEndOfFrameBit = kHeaderEndOfFrameBit;
// The JPEG start marker is looked for in the first 256 payload bytes of a
// frame's first packet, the end marker in the last 1025 bytes of the frame.
constexpr Uint32 kJpegHeadWindow = 256;
constexpr Uint32 kJpegTailWindow = 1025;

// Commits the slot being filled as a frame of size bytes, taken when its
// first packet arrived.
void publish(StreamState& s, Uint32 size, Uint8& finished) {
    count_frame(finished);
    s.sink->commit(size, s.frameTime, false);
}

}  // namespace

// Assembles frames from one completed transfer buffer of the header stream
// into the stream's queue. s.lenbase is the number of bytes of the frame in
// progress already in the slot being filled, on entry and on return;
// finished counts the frames this buffer finished. A frame that ends badly
// (a JPEG start or end marker missing, cut short, overrun, wrong length)
// costs only itself: its bytes are dropped, it is counted lost once, and
// the packets after it are assembled as usual. Returns
// USB_CAMERA_DATA_LACK_ERROR when a JPEG start or end marker was
// missing, otherwise USB_CAMERA_DATA_LEN_ERROR when a frame was cut short,
// overran the slot or had the wrong length, otherwise the number of finished
// frames; 0 for a buffer of 16 bytes or less or one not starting with a
// header. Runs on the thread pumping the stream; makes no USB call.
Uint32 stream_assemble_header(StreamState& s, Uint8* pu8Data, Uint32 len, Uint8& u8FrameFinishFlag) {
    u8FrameFinishFlag = 0;
    if (!pu8Data || len <= kHeaderSize || pu8Data[0] != kHeaderLength) return 0;

    FrameSink& sink = *s.sink;
    const bool force = s.forceRead.load(std::memory_order_relaxed);
    Uint32& u32Lenbase = s.lenbase;
    const Int32 s32DataLen = Int32(len);
    const bool jpeg = s.format.mode == FORMAT_MODE_JPG;
    Uint32 state = 0;
    Uint32 jpgHeadOff = 0;
    Uint8* packet = pu8Data;
    Int32 left = s32DataLen;

    for (;;) {
        Uint8* slot = sink.slot();
        const Uint32 packetLen = Uint32(left) < kPacketSize ? Uint32(left) : kPacketSize;
        const Uint32 payloadLen = packetLen - kHeaderSize;
        Uint8* payload = packet + kHeaderSize;

        const Uint8 frameId = packet[1] & kFrameIdBit;
        if (frameId != s.framePolar) {
            s.framePolar = frameId;
            if (s.resync) {
                // The skipped tail ends here; it is no frame of its own.
                stream_resync_done(s);
            } else if (u32Lenbase != 0) {
                // The previous frame ended without its end-of-frame packet.
                if (force) {
                    publish(s, u32Lenbase, u8FrameFinishFlag);
                    slot = sink.slot();
                    u32Lenbase = 0;
                } else {
                    stream_drop_frame(s, FrameLoss::BadLength);
                }
                state = USB_CAMERA_DATA_LEN_ERROR;
            }
            s.frameTime = Uint64(gettimestamp());
            if (jpeg) {
                const Uint32 window = payloadLen < kJpegHeadWindow + 1 ? payloadLen : kJpegHeadWindow + 1;
                bool found = false;
                for (Uint32 i = 0; i + 1 < window; ++i) {
                    if (payload[i] == 0xFF && payload[i + 1] == 0xD8) {
                        jpgHeadOff = i;
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    // The rest of this frame is no image: skip it to its
                    // end, and go on with the packets after it.
                    stream_resync(s, ResyncCause::BadStart);
                    state = USB_CAMERA_DATA_LACK_ERROR;
                }
            }
        }

        // Store the payload; the rest of a frame whose start was lost is
        // skipped. A frame that overruns its slot is dropped whole (or, with
        // force-read, delivered cut to what the slot holds) and skipped to
        // its end, never stored with a packet missing.
        const Uint32 cap = slot ? s.slotBytes : 0;
        if (!s.resync && (u32Lenbase > cap || payloadLen > cap - u32Lenbase)) {
            const bool delivered = force && u32Lenbase != 0 && u32Lenbase <= cap;
            if (delivered) {
                publish(s, u32Lenbase, u8FrameFinishFlag);
                slot = sink.slot();
            } else {
                SENVORA_WARNING("USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:%d", int(u32Lenbase + payloadLen));
            }
            u32Lenbase = 0;
            stream_resync(s, delivered ? ResyncCause::Delivered : ResyncCause::TooLong);
            state = USB_CAMERA_DATA_LEN_ERROR;
        }
        const bool skipping = s.resync;
        if (skipping) {
            // Counted, not stored, so that a frame that never ends still
            // reports an overrun.
            u32Lenbase += payloadLen;
            if (u32Lenbase > cap) {
                u32Lenbase = 0;
                state = USB_CAMERA_DATA_LEN_ERROR;
            }
            if (packet[1] & kEndOfFrameBit) {
                stream_resync_done(s);
                u32Lenbase = 0;
            }
        } else if (u32Lenbase == 0 && jpeg) {
            const Uint32 skip = jpgHeadOff < payloadLen ? jpgHeadOff : payloadLen;
            frame_copy(slot, payload + skip, payloadLen - skip, s.streamingCopy);
            u32Lenbase = payloadLen - skip;
        } else {
            frame_copy(slot + u32Lenbase, payload, payloadLen, s.streamingCopy);
            u32Lenbase += payloadLen;
        }

        if (!skipping && (packet[1] & kEndOfFrameBit)) {
            const Uint32 L = u32Lenbase;
            if (!jpeg && frame_length_accepted(s.format, L)) {
                publish(s, L, u8FrameFinishFlag);
                u32Lenbase = 0;
            } else if (jpeg && L >= kJpegTailWindow + 1) {
                const Uint8* data = slot;
                Uint32 end = 0;
                for (Uint32 i = L - 2; i >= L - kJpegTailWindow; --i) {
                    if (data[i] == 0xFF && data[i + 1] == 0xD9) {
                        end = i + 2;
                        break;
                    }
                }
                if (end == 0) {
                    // No end marker.
                    stream_drop_frame(s, FrameLoss::BadLength);
                    state = USB_CAMERA_DATA_LACK_ERROR;
                } else {
                    publish(s, end, u8FrameFinishFlag);
                    u32Lenbase = 0;
                }
            } else if (jpeg) {
                publish(s, L, u8FrameFinishFlag);
                u32Lenbase = 0;
            } else {
                if (force) {
                    publish(s, L, u8FrameFinishFlag);
                    u32Lenbase = 0;
                } else {
                    stream_drop_frame(s, FrameLoss::BadLength);
                    SENVORA_WARNING("USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:%d", int(L));
                }
                state = USB_CAMERA_DATA_LEN_ERROR;
            }
        }

        // Next packet: only buffers of a full packet or more hold several.
        if (s32DataLen < Int32(kPacketSize)) break;
        left -= Int32(kPacketSize);
        if (left <= Int32(kHeaderSize)) break;
        packet += kPacketSize;
        if (packet[0] != kHeaderLength) break;
    }
    return Senvora_isCaptureStatus(state) ? state : u8FrameFinishFlag;
}

// The documented member over the camera's stream state: assembles frames from
// one completed transfer buffer of the header stream (see
// stream_assemble_header). u32Lenbase is the number of bytes of the frame in
// progress, on entry and on return; u8FrameFinishFlag counts the frames this
// buffer finished. Returns as stream_assemble_header; 0 for a length of 0 or
// less. Runs on the thread pumping capture().
Uint32 GjUsbCameraLib::DecodeFrameUseUVC(Uint8* pu8Data, Int32 s32DataLen, Uint32& u32Lenbase,
                                         Uint8& u8FrameFinishFlag) {
    u8FrameFinishFlag = 0;
    if (s32DataLen <= 0) return 0;
    stream.lenbase = u32Lenbase;
    const Uint32 r = stream_assemble_header(stream, pu8Data, Uint32(s32DataLen), u8FrameFinishFlag);
    u32Lenbase = stream.lenbase;
    return r;
}
