// A plain reference of where the frames of a stream begin and end, for the
// assembler harness: fed the same transfer buffers as the assembler, it cuts
// the stream into frames by the framing's rules alone (no slots, no lengths,
// no copying ahead), so that every frame the assembler publishes can be
// checked to be one frame of the stream (or the start of one), never bytes
// of two frames glued together.
//
// Marker framing: a marker packet is one whose bytes 4..9 carry the marker
// signature and that starts on the packet grid, which begins at each buffer's
// start and again right after each marker; the bytes between two markers are
// one frame (padding included). Header framing: a buffer is a run of 16384-
// byte packets (the last may be shorter) as long as each starts with the
// header length; a frame is the payloads of consecutive packets up to a
// packet with the end-of-frame bit, or up to a change of frame id.
#ifndef SENVORA_FUZZ_REFERENCE_SPLITTER_H
#define SENVORA_FUZZ_REFERENCE_SPLITTER_H

#include <cstring>
#include <vector>

#include "frame_format.h"

namespace fuzz {

class ReferenceSplitter {
public:
    enum class Kind { Marker, Header };

    explicit ReferenceSplitter(Kind kind) : kind_(kind) {}

    // Starts over with n bytes of value fill already in the frame in
    // progress, the frame id last seen, and marker packets of P bytes.
    void reset(Uint32 n, Uint8 fill, Uint8 frameId, Uint32 P) {
        current_.assign(n, fill);
        frameId_ = frameId & kHeaderFrameIdBit;
        packet_ = P;
        ended_.clear();
    }

    // The frame in progress is dropped (the stream starts anew).
    void restart() { current_.clear(); }

    // Cuts one transfer buffer; ended() then holds the frames it ended.
    void feed(const Uint8* d, Uint32 len) {
        ended_.clear();
        if (kind_ == Kind::Marker) feed_marker(d, len);
        else feed_header(d, len);
    }

    // Whether size bytes at data are the bytes of one frame that the last
    // buffer ended, or of the frame still in progress, from an offset of at
    // most maxOffset on.
    bool contains(const Uint8* data, Uint32 size, Uint32 maxOffset) const {
        if (size == 0) return true;  // an empty frame holds no bytes of any frame
        for (const std::vector<Uint8>& f : ended_)
            if (holds(f, data, size, maxOffset)) return true;
        return holds(current_, data, size, maxOffset);
    }

private:
    static bool holds(const std::vector<Uint8>& f, const Uint8* data, Uint32 size, Uint32 maxOffset) {
        for (Uint32 off = 0; off <= maxOffset && size_t(off) + size <= f.size(); off++)
            if (std::memcmp(f.data() + off, data, size) == 0) return true;
        return false;
    }

    void end_frame() {
        ended_.push_back(current_);
        current_.clear();
    }

    void feed_marker(const Uint8* d, Uint32 len) {
        const Uint32 P = packet_;
        Uint32 from = 0;  // first byte not yet in a frame
        if (P >= kMinMarkerPacket) {
            for (Uint32 at = 0; at + P <= len; at += P) {
                if (std::memcmp(d + at + kMarkerCompareFrom, kMarkerSignature + kMarkerCompareFrom,
                                sizeof kMarkerSignature - kMarkerCompareFrom) != 0)
                    continue;
                current_.insert(current_.end(), d + from, d + at);
                end_frame();
                from = at + P;
                at = from - P;  // the grid starts again after the marker
            }
        }
        current_.insert(current_.end(), d + from, d + len);
    }

    void feed_header(const Uint8* d, Uint32 len) {
        if (len <= kHeaderSize || d[0] != kHeaderLength) return;
        Uint32 left = len;
        for (const Uint8* p = d;; p += kHeaderPacketSize) {
            const Uint32 plen = left < kHeaderPacketSize ? left : kHeaderPacketSize;
            const Uint8 id = p[1] & kHeaderFrameIdBit;
            if (id != frameId_) {
                frameId_ = id;
                if (!current_.empty()) end_frame();
            }
            current_.insert(current_.end(), p + kHeaderSize, p + plen);
            if (p[1] & kHeaderEndOfFrameBit) end_frame();
            if (left <= kHeaderPacketSize) break;
            left -= kHeaderPacketSize;
            if (left <= kHeaderSize || p[kHeaderPacketSize] != kHeaderLength) break;
        }
    }

    Kind kind_;
    std::vector<Uint8> current_;
    std::vector<std::vector<Uint8>> ended_;
    Uint8 frameId_ = 0;
    Uint32 packet_ = 512;
};

}  // namespace fuzz

#endif
