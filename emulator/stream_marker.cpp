/* Marker framing: the frame's bytes in 512-byte packets, the last data packet
 * padded to full length, then one 512-byte marker packet. Every packet is
 * full length, so a transfer ends only when its buffer is full (or at the
 * zero-length packets that faults insert). */
#include <cstring>

#include "stream.h"

namespace senvora_emu {

/* Fills a marker packet: signature at 0..9, kind at 11, big-endian counter at
 * 14..15, little-endian board time at 16..23, big-endian last-packet valid
 * bytes at 510..511; every other byte 0. */
void write_marker(uint8_t* p, FrameKind kind, uint16_t counter, uint64_t board_time,
                  uint16_t last_valid) {
    static const uint8_t kSignature[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
    std::memset(p, 0, kMarkerPacketSize);
    std::memcpy(p, kSignature, sizeof kSignature);
    p[11] = kind == FrameKind::Image ? 0 : 1;
    p[14] = static_cast<uint8_t>(counter >> 8);
    p[15] = static_cast<uint8_t>(counter);
    for (int i = 0; i < 8; ++i) p[16 + i] = static_cast<uint8_t>(board_time >> (8 * i));
    p[kMarkerPacketSize - 2] = static_cast<uint8_t>(last_valid >> 8);
    p[kMarkerPacketSize - 1] = static_cast<uint8_t>(last_valid);
}

/* Lays out frame `idx` of the unit: its full data packets straight from the
 * frame buffer, then (in extra_) the partial last packet with its padding,
 * the marker, and the fillers of the MisalignedMarker fault. ShortTransfer
 * puts a zero-length packet after the given number of data packets. */
void Stream::build_marker_frame(int32_t idx, FrameKind kind, uint16_t counter,
                                uint64_t board_time, uint32_t number) {
    const std::vector<uint8_t>& f = frames_[idx];
    const size_t P = kMarkerPacketSize;
    size_t len = f.size();
    size_t full = len / P * P;
    size_t rem = len - full;
    size_t packets = (len + P - 1) / P;

    size_t split = SIZE_MAX; /* byte offset of the zero-length packet in the data */
    uint32_t k = 0;
    if (idx == 0 && fault_active(FaultKind::ShortTransfer, number, &k)) {
        size_t at = k ? k : packets / 2;
        split = (at < packets ? at : packets) * P;
    }

    if (split <= full) {
        add_piece(idx, 0, split);
        add_piece(-1, extra_.size(), 0, true);
        add_piece(idx, split, full - split);
    } else {
        add_piece(idx, 0, full);
    }
    size_t tail = extra_.size();
    if (rem) {
        add_extra(P, cfg_.padding_byte);
        std::memcpy(extra_.data() + tail, f.data() + full, rem);
        add_piece(-1, tail, P);
        if (split != SIZE_MAX && split > full) add_piece(-1, extra_.size(), 0, true);
    }
    uint32_t mis = 0;
    bool misaligned = idx == 0 && fault_active(FaultKind::MisalignedMarker, number, &mis);
    if (misaligned) add_piece(-1, add_extra(mis, cfg_.padding_byte), mis);
    size_t m = add_extra(P, 0);
    write_marker(extra_.data() + m, kind, counter, board_time, static_cast<uint16_t>(rem));
    add_piece(-1, m, P);
    if (kind == FrameKind::Image) pieces_.back().image_marker = true;
    if (misaligned && mis % P) {
        size_t fill = P - mis % P;
        add_piece(-1, add_extra(fill, cfg_.padding_byte), fill);
    }
    pieces_.back().frame_end = true;
}

}  // namespace senvora_emu
