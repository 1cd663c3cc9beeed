/* Header framing: 16384-byte packets, each a 16-byte header and up to 16368
 * payload bytes. The frame's last packet is shorter and ends the transfer
 * (unless the payload happens to fill it exactly). */
#include "stream.h"

namespace senvora_emu {

/* Lays out frame `idx` as packets: a header in extra_ and the payload
 * straight from the frame buffer. Header: byte 0 = 0x0C; byte 1 = 0x80
 * (end of header) | 0x04 (PTS present) | bit 1 end of frame | bit 0 frame id;
 * bytes 2..5 the low 32 bits of the board time, little-endian, as PTS;
 * bytes 6..15 zero. Faults: NoToggle keeps the previous frame id,
 * NoEndOfFrame leaves bit 1 clear, ShortTransfer cuts packet `amount` of the
 * frame to 1000 payload bytes (a short packet that ends the transfer). */
void Stream::build_header_frame(int32_t idx, uint64_t board_time, uint32_t number) {
    const std::vector<uint8_t>& f = frames_[idx];
    const size_t payload_max = kHeaderPacketSize - kHeaderSize;
    uint32_t short_pkt = 0;
    bool has_short = fault_active(FaultKind::ShortTransfer, number, &short_pkt);
    bool no_eof = fault_active(FaultKind::NoEndOfFrame, number, nullptr);
    if (!fault_active(FaultKind::NoToggle, number, nullptr)) frame_id_ ^= 1;

    size_t len = f.size();
    size_t off = 0;
    uint32_t pkt = 0;
    do {
        size_t cap = (has_short && pkt == short_pkt) ? 1000 : payload_max;
        size_t n = len - off < cap ? len - off : cap;
        bool last = off + n == len;
        bool is_short = kHeaderSize + n < kHeaderPacketSize;
        size_t h = add_extra(kHeaderSize, 0);
        uint8_t* hp = extra_.data() + h;
        hp[0] = 0x0C;
        hp[1] = static_cast<uint8_t>(0x80 | 0x04 | (last && !no_eof ? 0x02 : 0) | frame_id_);
        for (int i = 0; i < 4; ++i) hp[2 + i] = static_cast<uint8_t>(board_time >> (8 * i));
        add_piece(-1, h, kHeaderSize, n == 0 && is_short);
        if (n) add_piece(idx, off, n, is_short);
        off += n;
        ++pkt;
    } while (off < len);
    pieces_.back().frame_end = true;
}

}  // namespace senvora_emu
