/* The emulated board's bulk stream: frame units, their wire layout as a list
 * of pieces, and the transport-facing fill/peek/consume calls. The framing
 * itself is built in stream_marker.cpp and stream_header.cpp. */
#include "stream.h"

#include "sensor_model.h"

#include <algorithm>
#include <cstring>

namespace senvora_emu {

namespace {

/* Default `amount` of each fault kind (ShortTransfer's default depends on
 * the framing and is resolved where it is used). */
uint32_t default_amount(FaultKind k) {
    switch (k) {
    case FaultKind::MisalignedMarker:
        return 100;
    case FaultKind::ShortTransfer:
        return 0;
    default:
        return 1;
    }
}

}  // namespace

/* Builds the configured source. Allocation failure is the only failure. */
Stream::Stream(const StreamConfig& cfg)
    : cfg_(cfg), stats_src_(cfg.stats_size), next_counter_(cfg.first_counter),
      frame_id_(static_cast<uint8_t>((cfg.first_frame_id & 1) ^ 1)) {
    switch (cfg_.source) {
    case SourceKind::Pattern:
        source_.reset(new PatternSource(cfg_.format));
        break;
    case SourceKind::Jpeg:
        source_.reset(new JpegSource(cfg_.format, cfg_.jpeg));
        break;
    case SourceKind::Stats:
        source_.reset(new StatsSource(cfg_.stats_size));
        break;
    case SourceKind::Caller:
        caller_ = new CallerSource();
        source_.reset(caller_);
        break;
    }
}

Stream::~Stream() = default;

/* Takes ownership of `src`; a frame in progress keeps its bytes. Caller
 * frames can no longer be pushed afterwards. */
void Stream::set_source(std::unique_ptr<FrameSource> src) {
    caller_ = nullptr;
    source_ = std::move(src);
}

/* Queues a caller frame. Returns false (and drops the bytes) when the
 * stream's source is not the caller queue. */
bool Stream::push_frame(std::vector<uint8_t> bytes, FrameKind kind) {
    if (!caller_) return false;
    caller_->push(std::move(bytes), kind);
    return true;
}

/* Caller frames waiting; 0 for other sources. */
size_t Stream::queued_frames() const {
    return caller_ ? caller_->queued() : 0;
}

/* Adds a fault; it applies to units started from now on. */
void Stream::add_fault(const Fault& f) {
    faults_.push_back(f);
}

/* Removes every fault. */
void Stream::clear_faults() {
    faults_.clear();
}

/* True when a fault of kind `k` covers unit `number`; its amount (or the
 * kind's default) goes to `*amount` when given. */
bool Stream::fault_active(FaultKind k, uint32_t number, uint32_t* amount) const {
    for (const Fault& f : faults_) {
        if (f.kind != k || number < f.first_frame) continue;
        if (f.count != 0 && number - f.first_frame >= f.count) continue;
        if (amount) *amount = f.amount ? f.amount : default_amount(k);
        return true;
    }
    return false;
}

bool Stream::frame_in_progress() const {
    return in_progress_;
}

/* Appends a piece (an empty one only as a zero-length packet), merging it into the previous one when both are
 * consecutive bytes of the same buffer and nothing ends between them. */
void Stream::add_piece(int32_t buf, size_t off, size_t len, bool end_transfer) {
    if (len == 0 && !end_transfer) return; /* nothing to send */
    if (len && !pieces_.empty()) {
        Piece& last = pieces_.back();
        if (last.buf == buf && last.len && last.off + last.len == off && !last.end_transfer &&
            !last.frame_end && !last.image_marker) {
            last.len += len;
            last.end_transfer = end_transfer;
            return;
        }
    }
    pieces_.push_back(Piece{buf, off, len, end_transfer, false, false});
}

/* Appends `len` bytes of `fill` to extra_ and returns their offset. */
size_t Stream::add_extra(size_t len, uint8_t fill) {
    size_t off = extra_.size();
    extra_.resize(off + len, fill);
    return off;
}

/* Applies the faults that change a frame's bytes: Truncate, Oversize,
 * JpegNoStart, JpegNoEnd. True when one of them applied to this frame. */
bool Stream::apply_content_faults(std::vector<uint8_t>& frame, uint32_t number) {
    uint32_t amount = 0;
    bool altered = false;
    if (fault_active(FaultKind::JpegNoStart, number, nullptr)) {
        altered = true;
        for (size_t i = 0; i + 1 < frame.size(); ++i)
            if (frame[i] == 0xFF && frame[i + 1] == 0xD8) {
                frame[i] = frame[i + 1] = 0;
                break;
            }
    }
    if (fault_active(FaultKind::JpegNoEnd, number, nullptr)) {
        altered = true;
        for (size_t i = frame.size(); i >= 2; --i)
            if (frame[i - 2] == 0xFF && frame[i - 1] == 0xD9) {
                frame[i - 2] = frame[i - 1] = 0;
                break;
            }
    }
    if (fault_active(FaultKind::Truncate, number, &amount)) {
        altered = true;
        frame.resize(amount < frame.size() ? frame.size() - amount : 0);
    }
    if (fault_active(FaultKind::Oversize, number, &amount)) {
        altered = true;
        size_t old = frame.size();
        frame.resize(old + amount);
        for (size_t i = old; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(0xA5 ^ i);
    }
    return altered;
}

/* Starts the next unit: takes a frame from the source, gives an image frame
 * its marker counter, lays out the wire bytes. False when a unit is in
 * progress or the source has no frame. */
bool Stream::start_frame(const FrameStart& in) {
    if (in_progress_ || !source_) return false;
    uint32_t number = frames_started_;
    /* Faults whose frames are all past can never apply again. */
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                 [number](const Fault& f) {
                                     return f.count != 0 && uint64_t(f.first_frame) + f.count <= number;
                                 }),
                  faults_.end());
    FrameKind kind = FrameKind::Image;
    if (frame_altered_) frames_[0].clear();  /* a source may build on its last frame */
    if (!source_->produce(number, frames_[0], kind)) return false;
    pieces_.clear();
    extra_.clear();
    piece_ = 0;
    piece_off_ = 0;
    frame_altered_ = apply_content_faults(frames_[0], number);
    if (kind == FrameKind::Image && cfg_.source == SourceKind::Pattern && cfg_.brightness != kBrightnessUnity) {
        apply_brightness(cfg_.format, cfg_.brightness, frames_[0].data(), frames_[0].size());
        frame_altered_ = true;
    }

    uint16_t counter = static_cast<uint16_t>(next_counter_ - 1);
    image_marker_pending_ = false;
    if (kind == FrameKind::Image) {
        if (in.set_counter) next_counter_ = in.counter;
        uint32_t gap = 0;
        if (fault_active(FaultKind::CounterGap, number, &gap))
            next_counter_ = static_cast<uint16_t>(next_counter_ + gap);
        counter = next_counter_;
        unit_counter_ = counter;
        next_counter_ = static_cast<uint16_t>(counter + 1);
        image_marker_pending_ = cfg_.framing == Framing::Marker;
    }

    if (cfg_.framing == Framing::Marker) {
        build_marker_frame(0, kind, counter, in.board_time, number);
        if (kind == FrameKind::Image && cfg_.stats_every &&
            (image_frames_ + 1) % cfg_.stats_every == 0) {
            FrameKind sk;
            stats_src_.produce(number, frames_[1], sk);
            build_marker_frame(1, FrameKind::Statistics, counter, in.board_time, number);
        }
    } else {
        build_header_frame(0, in.board_time, number);
    }
    if (fault_active(FaultKind::ZeroLength, number, nullptr)) add_piece(-1, extra_.size(), 0, true);
    if (kind == FrameKind::Image) ++image_frames_;

    unit_bytes_ = 0;
    for (const Piece& p : pieces_) unit_bytes_ += p.len;
    ++frames_started_;
    in_progress_ = true;
    return true;
}

/* Drops the rest of the unit; an image marker not yet sent gives its counter
 * value back. */
void Stream::abort_frame() {
    if (!in_progress_) return;
    if (image_marker_pending_) next_counter_ = unit_counter_;
    image_marker_pending_ = false;
    in_progress_ = false;
    pieces_.clear();
    piece_ = 0;
    piece_off_ = 0;
}

/* The next run of at most `cap` bytes of the current piece (see stream.h). */
Span Stream::peek(size_t cap) {
    Span s;
    if (!in_progress_) return s;
    const Piece& p = pieces_[piece_];
    size_t rem = p.len - piece_off_;
    size_t n = rem < cap ? rem : cap;
    const std::vector<uint8_t>& buf = p.buf < 0 ? extra_ : frames_[p.buf];
    s.data = buf.data() ? buf.data() + p.off + piece_off_ : nullptr;
    s.len = n;
    s.end_transfer = p.end_transfer && n == rem;
    return s;
}

/* Consumes `n` bytes of the current piece (clamped to what is left). True
 * when this ended the unit. */
bool Stream::consume(size_t n) {
    if (!in_progress_) return false;
    const Piece& p = pieces_[piece_];
    size_t rem = p.len - piece_off_;
    if (n > rem) n = rem;
    piece_off_ += n;
    bytes_emitted_ += n;
    if (piece_off_ < p.len) return false;
    if (p.image_marker) image_marker_pending_ = false;
    if (p.frame_end) ++frames_emitted_;
    ++piece_;
    piece_off_ = 0;
    if (piece_ < pieces_.size()) return false;
    in_progress_ = false;
    return true;
}

/* Copies stream bytes into `buf` until `cap` is reached, a transfer ends
 * or the unit ends. Returns what was written and why it stopped. */
Chunk Stream::fill(uint8_t* buf, size_t cap) {
    Chunk c;
    while (in_progress_ && c.bytes < cap) {
        Span s = peek(cap - c.bytes);
        if (s.len == 0 && !s.end_transfer) break;
        if (s.len) std::memcpy(buf + c.bytes, s.data, s.len);
        c.bytes += s.len;
        c.frame_done = consume(s.len);
        c.end_transfer = s.end_transfer;
        if (c.end_transfer || c.frame_done) break;
    }
    return c;
}

}  // namespace senvora_emu
