// Frame assembly from the header-framed stream of USB 3 boards.
//
// A transfer buffer holds packets of 16384 bytes (the last one may be
// shorter). Each starts with a 16-byte header: byte 0 is 0x0C, byte 1 bit 0
// is the frame id (it toggles at every new frame) and bit 1 marks the frame's
// last packet. The payload after the header is copied once, straight into the
// slot being filled, never past m_u32BufferSize. No USB call happens here.
#include <cstdio>
#include <cstring>

#include "GjUsbCameraLib.h"
#include "frame_copy.h"
#include "log.h"

namespace {

constexpr Uint32 kPacketSize = 16384;
constexpr Uint32 kHeaderSize = 16;
constexpr Uint8 kHeaderLength = 0x0C;
constexpr Uint8 kFrameIdBit = 0x01;
constexpr Uint8 kEndOfFrameBit = 0x02;
// The JPEG start marker is looked for in the first 256 payload bytes of a
// frame's first packet, the end marker in the last 1025 bytes of the frame.
constexpr Uint32 kJpegHeadWindow = 256;
constexpr Uint32 kJpegTailWindow = 1025;

inline void count_frame(Uint8& finished) {
    if (finished < 255) ++finished;
}

// Whether a header-framed frame of length bytes has the length the
// configured (non-JPEG) format expects.
bool header_length_accepted(const GjUsbCameraLib& cam, Uint32 length) {
    const Uint32 wh = cam.m_u32Width * cam.m_u32Height;
    switch (cam.m_emImageFmtMode) {
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_MON:
        return length == wh * cam.m_u8PixelBytes;
    case FORMAT_MODE_RGB:
    case FORMAT_MODE_YUV:
        return length == wh * 2u;
    case FORMAT_MODE_RAW_D:
    case FORMAT_MODE_MON_D:
        return length == wh * cam.m_u8PixelBytes * 2u;
    default:
        return false;
    }
}

// Describes the slot being filled with size bytes and publishes it.
void publish(GjUsbCameraLib& cam, Uint32 size, Uint8& finished) {
    SenvoraOutData& slot = cam.m_pu8VideoDataFifo[cam.m_u32WriteIndex.load(std::memory_order_relaxed)];
    count_frame(finished);
    cam.FillImagePara(&slot.stImagePara, nullptr);
    slot.stImagePara.u32Size = size;
    cam.commitFrame();
}

}  // namespace

// Assembles frames from one completed transfer buffer of the header stream.
// u32Lenbase (m_u32WriteDataAcc) is the number of bytes of the frame in
// progress already in slot m_u32WriteIndex, on entry and on return;
// u8FrameFinishFlag counts the frames this buffer finished. Returns
// USB_CAMERA_DATA_LACK_ERROR at once when a JPEG start or end marker is
// missing, otherwise USB_CAMERA_DATA_LEN_ERROR when a frame was cut short,
// overran the slot or had the wrong length, otherwise the number of finished
// frames; 0 for a buffer of 16 bytes or less or one not starting with a
// header. Runs on the thread pumping capture(); makes no USB call.
Uint32 GjUsbCameraLib::DecodeFrameUseUVC(Uint8* pu8Data, Int32 s32DataLen, Uint32& u32Lenbase,
                                         Uint8& u8FrameFinishFlag) {
    u8FrameFinishFlag = 0;
    if (!pu8Data || s32DataLen <= Int32(kHeaderSize) || pu8Data[0] != kHeaderLength) return 0;

    const bool jpeg = m_emImageFmtMode == FORMAT_MODE_JPG;
    Uint32 state = 0;
    Uint32 jpgHeadOff = 0;
    Uint8* packet = pu8Data;
    Int32 left = s32DataLen;

    for (;;) {
        SenvoraOutData* slot = &m_pu8VideoDataFifo[m_u32WriteIndex.load(std::memory_order_relaxed)];
        const Uint32 packetLen = Uint32(left) < kPacketSize ? Uint32(left) : kPacketSize;
        const Uint32 payloadLen = packetLen - kHeaderSize;
        Uint8* payload = packet + kHeaderSize;

        const Uint8 frameId = packet[1] & kFrameIdBit;
        if (frameId != m_u8FramePolar) {
            m_u8FramePolar = frameId;
            if (m_bStreamResync) {
                // The skipped tail ends here; it is no frame of its own.
                m_bStreamResync = false;
                u32Lenbase = 0;
            }
            if (u32Lenbase != 0) {
                // The previous frame ended without its end-of-frame packet.
                if (m_u32ForceReadFlag) {
                    publish(*this, u32Lenbase, u8FrameFinishFlag);
                    slot = &m_pu8VideoDataFifo[m_u32WriteIndex.load(std::memory_order_relaxed)];
                }
                u32Lenbase = 0;
                state = USB_CAMERA_DATA_LEN_ERROR;
            }
            slot->u64Time = Uint64(gettimestamp());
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
                if (!found) return USB_CAMERA_DATA_LACK_ERROR;
            }
        }

        // Store the payload; the rest of a frame whose start was lost is skipped.
        const Uint32 cap = slot->pu8ImageData ? m_u32BufferSize : 0;
        const bool skipping = m_bStreamResync;
        if (skipping) {
            // Counted, not stored, so that a frame that never ends still
            // reports an overrun.
            u32Lenbase += payloadLen;
            if (u32Lenbase > cap) {
                u32Lenbase = 0;
                state = USB_CAMERA_DATA_LEN_ERROR;
            }
            if (packet[1] & kEndOfFrameBit) {
                m_bStreamResync = false;
                u32Lenbase = 0;
            }
        } else if (u32Lenbase > cap || payloadLen > cap - u32Lenbase) {
            state = USB_CAMERA_DATA_LEN_ERROR;
        } else if (u32Lenbase == 0 && jpeg) {
            const Uint32 skip = jpgHeadOff < payloadLen ? jpgHeadOff : payloadLen;
            frame_copy(slot->pu8ImageData, payload + skip, payloadLen - skip, m_bStreamingCopy);
            u32Lenbase = payloadLen - skip;
        } else {
            frame_copy(slot->pu8ImageData + u32Lenbase, payload, payloadLen, m_bStreamingCopy);
            u32Lenbase += payloadLen;
        }

        if (!skipping && (packet[1] & kEndOfFrameBit)) {
            const Uint32 L = u32Lenbase;
            if (!jpeg && header_length_accepted(*this, L)) {
                publish(*this, L, u8FrameFinishFlag);
                u32Lenbase = 0;
            } else if (jpeg && L >= kJpegTailWindow + 1) {
                const Uint8* data = slot->pu8ImageData;
                Uint32 end = 0;
                for (Uint32 i = L - 2; i >= L - kJpegTailWindow; --i) {
                    if (data[i] == 0xFF && data[i + 1] == 0xD9) {
                        end = i + 2;
                        break;
                    }
                }
                if (end == 0) return USB_CAMERA_DATA_LACK_ERROR;
                u32Lenbase = end;
                publish(*this, u32Lenbase, u8FrameFinishFlag);
                u32Lenbase = 0;
            } else if (jpeg) {
                publish(*this, L, u8FrameFinishFlag);
                u32Lenbase = 0;
            } else {
                if (m_u32ForceReadFlag)
                    publish(*this, L, u8FrameFinishFlag);
                else
                    SENVORA_WARNING("USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:%d", int(L));
                state = USB_CAMERA_DATA_LEN_ERROR;
                u32Lenbase = 0;
            }
        }

        // Next packet: only buffers of a full packet or more hold several.
        if (s32DataLen < Int32(kPacketSize)) break;
        left -= Int32(kPacketSize);
        if (left <= Int32(kHeaderSize)) break;
        packet += kPacketSize;
        if (packet[0] != kHeaderLength) break;
    }
    return state > 255 ? state : u8FrameFinishFlag;
}
