/* The frame formats and the two stream framings: what a frame of each format
 * holds, how large its slot is, what the board's wire bytes look like, and
 * which boards carry 32-bit register values. Every rule about bytes per
 * format lives here; the assemblers, open, the Python module (through
 * Senvora_frameLength) and the tests ask these functions.
 *
 * Adding a format: give it its bytes in frame_fixed_length (or leave it to
 * the variable-length branch, as JPEG) and in frame_slot_request, and its
 * view length in frame_view_length; nothing else computes a length. */
#ifndef SENVORA_FRAME_FORMAT_H
#define SENVORA_FRAME_FORMAT_H

#include "common.h"

/* The geometry and format of the frames a stream carries. */
struct ImageFormat {
    Uint32 width = 0;
    Uint32 height = 0;
    Uint8 pixelBytes = 0;
    format_mode mode = FORMAT_MODE_RAW;
};

/* The format of a geometry. */
inline ImageFormat image_format(Uint32 width, Uint32 height, Uint8 pixelBytes, format_mode mode) {
    ImageFormat f;
    f.width = width;
    f.height = height;
    f.pixelBytes = pixelBytes;
    f.mode = mode;
    return f;
}

/* The format a configuration record describes. */
inline ImageFormat frame_format_of(const SenvoraCfg& cfg) {
    return image_format(cfg.u32Width, cfg.u32Height, cfg.u8PixelBytes, cfg.emImageFmtMode);
}

/* ---- bytes per format ---- */

/* Granule to which slot buffers are rounded up (m_u32MaxPacketSize after open). */
constexpr Uint32 kSlotGranule = 1024;

/* The frame length a fixed-length format has, in unsigned 32-bit products
 * (RAW, MON: W x H x B; RGB, YUV: W x H x 2; RAW_D, MON_D: W x H x B x 2).
 * False for JPEG (any length) and for unknown formats (none). Any thread. */
bool frame_fixed_length(const ImageFormat& f, Uint32& length);

/* Whether a frame of length bytes is one the format accepts: any length for
 * JPEG, exactly frame_fixed_length for the others, none for unknown
 * formats. Any thread. */
bool frame_length_accepted(const ImageFormat& f, Uint64 length);

/* Bytes a slot must hold for the format before rounding to the granule, in
 * 64-bit arithmetic (RGB, YUV: W x H x 2; RAW_D, MON_D: W x H x B x 2; RAW,
 * JPEG, MON and any other value: W x H x B). Any thread. */
Uint64 frame_slot_request(const ImageFormat& f);

/* n rounded up to a multiple of granule (granule 0: n). Any thread. */
inline Uint64 frame_round_up(Uint64 n, Uint64 granule) {
    return granule ? (n + granule - 1) / granule * granule : n;
}

/* Bytes of a delivered frame's data as the Python module shows them: W x H x B
 * for RAW and MON, W x H x 2 x B for RGB, YUV, RAW_D and MON_D (32-bit
 * products), u32Size for JPEG, statistics and any other value; never more
 * than the slot the record's geometry was given. Any thread. */
Uint32 frame_view_length(const SenvoraCfg& cfg);

/* ---- board capabilities ---- */

/* Whether USB firmware usb_fw_version (major << 8 | minor) carries 32-bit
 * register values and board time stamps: 3.20 or a later 3.x. Any thread. */
inline bool firmware_is_3_20_or_later(Uint32 usb_fw_version) {
    return (usb_fw_version >> 8) == 3 && (usb_fw_version & 0xFF) >= 20;
}

/* ---- marker framing (USB 2 boards and the marker-framed USB 3 model) ---- */

/* Packets of the marker stream. */
constexpr Uint32 kMarkerPacketSize = 512;
/* The marker's signature, bytes 0..9 of a marker packet as boards send it;
 * recognisers compare bytes 4..9 only. */
constexpr Uint8 kMarkerSignature[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
constexpr Uint32 kMarkerCompareFrom = 4;
/* Bytes 6..9 of the signature read as one little-endian 32-bit word. */
constexpr Uint32 kMarkerWord = Uint32(kMarkerSignature[6]) | Uint32(kMarkerSignature[7]) << 8 |
                               Uint32(kMarkerSignature[8]) << 16 | Uint32(kMarkerSignature[9]) << 24;
/* Smallest packet that can hold a marker: signature, kind, counter and the
 * 8-byte board timestamp at offsets 16..23. */
constexpr Uint32 kMinMarkerPacket = 24;

/* The board's time a marker packet carries: bytes 16..23, little-endian.
 * marker holds at least kMinMarkerPacket bytes. */
inline Uint64 marker_board_time(const Uint8* marker) {
    Uint64 v = 0;
    for (int i = 23; i >= 16; i--) v = (v << 8) | marker[i];
    return v;
}

/* ---- header framing (USB 3 boards) ---- */

/* Packets of the header stream, each starting with a 16-byte header: byte 0
 * is its length (0x0C), byte 1 bit 0 the frame id, bit 1 end of frame. */
constexpr Uint32 kHeaderPacketSize = 16384;
constexpr Uint32 kHeaderSize = 16;
constexpr Uint8 kHeaderLength = 0x0C;
constexpr Uint8 kHeaderFrameIdBit = 0x01;
constexpr Uint8 kHeaderEndOfFrameBit = 0x02;

/* ---- frame counting of one assembler call ---- */

/* Increments a per-call frame count, holding at 255 rather than wrapping to
 * 0 (which would read as "no frame finished"). */
inline void count_frame(Uint8& finished) {
    if (finished < 255) ++finished;
}

#endif
