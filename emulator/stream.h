/* The emulated board's bulk image stream (endpoint 0x82): the bytes a board
 * sends, framed with end-of-frame marker packets (USB 2 boards and the
 * marker-framed USB 3 model) or with 16-byte headers on 16 KiB packets
 * (USB 3 boards).
 *
 * Pure code: no USB, no threads, no locks. The USB transport owns a Stream,
 * decides when a frame starts (frame rate, trigger) and pulls the bytes when
 * the host has bulk IN URBs pending. A bulk IN URB completes when its buffer
 * is full or when the stream says the transfer ends (a short or zero-length
 * packet).
 *
 * Use:
 *     Stream s(cfg);
 *     if (!s.frame_in_progress()) s.start_frame({board_time});
 *     // per pending URB of `len` bytes, `done` bytes filled so far:
 *     Chunk c = s.fill(buf + done, len - done);
 *     done += c.bytes;
 *     if (c.end_transfer || done == len) complete the URB with `done` bytes;
 *     else if (c.bytes == 0) wait: no frame in progress;
 *     else (c.frame_done) start the next frame when pacing allows, fill again.
 * or, without the intermediate copy, peek()/consume() (see below).
 *
 * A Stream is not thread-safe: its owner serialises every call (the
 * transport thread and API calls that change faults or push frames). */
#ifndef SENVORA_EMU_STREAM_H
#define SENVORA_EMU_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "frame_source.h"

namespace senvora_emu {

enum class Framing : uint8_t {
    Marker, /* 512-byte packets, one marker packet after each frame */
    Header  /* 16384-byte packets, each with a 16-byte header */
};

enum class SourceKind : uint8_t {
    Pattern, /* PatternSource */
    Jpeg,    /* JpegSource */
    Stats,   /* StatsSource: every frame a statistics frame */
    Caller   /* CallerSource: frames pushed with Stream::push_frame */
};

/* Stream faults. Each applies to the frame units whose number (0-based count
 * of start_frame calls that succeeded) is in [first_frame, first_frame +
 * count), count 0 meaning every unit from first_frame on. Content faults
 * (Truncate, Oversize, Jpeg*) touch the unit's first frame only. */
enum class FaultKind : uint8_t {
    CounterGap,       /* marker: skip `amount` counter values (default 1) before this frame */
    Truncate,         /* the frame carries `amount` fewer bytes (default 1) */
    Oversize,         /* the frame carries `amount` more bytes (default 1) */
    MisalignedMarker, /* marker: the marker packet starts `amount` bytes (default 100) after a
                         packet boundary; filler after it realigns the stream */
    NoEndOfFrame,     /* header: the frame's last packet lacks the end-of-frame bit */
    NoToggle,         /* header: this frame keeps the previous frame id */
    JpegNoStart,      /* the JPEG start-of-image pair FF D8 is overwritten with 00 00 */
    JpegNoEnd,        /* the JPEG end-of-image pair FF D9 is overwritten with 00 00 */
    ZeroLength,       /* a zero-length packet follows the frame: it ends the transfer
                         in progress, or completes an empty transfer */
    ShortTransfer     /* marker: a zero-length packet after `amount` data packets (default:
                         half the frame) ends the transfer early, packet-aligned;
                         header: the frame's packet number `amount` (default 0) carries
                         only 1000 payload bytes, a short packet mid-frame */
};

struct Fault {
    FaultKind kind = FaultKind::CounterGap;
    uint32_t first_frame = 0;
    uint32_t count = 1;
    uint32_t amount = 0; /* 0: the default of the kind */
};

struct StreamConfig {
    Framing framing = Framing::Marker;
    FrameFormat format;
    SourceKind source = SourceKind::Pattern;
    JpegOptions jpeg;              /* SourceKind::Jpeg */
    uint32_t stats_size = 4096;    /* bytes of a statistics frame */
    /* Marker framing: after every stats_every-th image frame a statistics
     * frame follows within the same frame unit (0: never). Ignored with
     * header framing, which has no statistics frames. */
    uint32_t stats_every = 0;
    /* Counter of the first image frame's marker; later image frames count on,
     * wrapping 0xFFFF -> 0. */
    uint16_t first_counter = 1;
    uint8_t padding_byte = 0x00;   /* marker framing: fill of the last data packet */
    /* Header framing: frame id (0 or 1) of the first frame; later frames
     * toggle it. A camera starts expecting a change from id 0. */
    uint8_t first_frame_id = 1;
    /* Brightness of pattern frames in 1/1024 (sensor_model.h; 1024: as made). */
    uint32_t brightness = 1024;
};

/* Per-frame input, given when the transport starts a frame. */
struct FrameStart {
    uint64_t board_time = 0;  /* marker bytes 16..23 (little-endian); header PTS */
    bool set_counter = false; /* use `counter` for this image frame's marker, */
    uint16_t counter = 0;     /* and count on from it */
};

/* Result of fill(). */
struct Chunk {
    size_t bytes = 0;         /* bytes written to the buffer */
    bool end_transfer = false;/* a short or zero-length packet ends the URB here */
    bool frame_done = false;  /* the frame unit's last byte was written */
};

/* A contiguous run of stream bytes, see peek(). */
struct Span {
    const uint8_t* data = nullptr;
    size_t len = 0;
    bool end_transfer = false; /* the transfer ends after these len bytes (len may be 0) */
};

class Stream {
public:
    /* Builds the stream and its source (SourceKind). Never throws beyond
     * std::bad_alloc. */
    explicit Stream(const StreamConfig& cfg);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const StreamConfig& config() const { return cfg_; }
    /* The sensor's exposure and gain, from the next frame (sensor_model.h). */
    void set_brightness(uint32_t brightness) { cfg_.brightness = brightness; }

    /* Replaces the source (e.g. a custom FrameSource); the stream owns it. */
    void set_source(std::unique_ptr<FrameSource> src);
    /* Queues a caller frame; only with SourceKind::Caller (false otherwise). */
    bool push_frame(std::vector<uint8_t> bytes, FrameKind kind = FrameKind::Image);
    /* Caller frames still queued (0 for other sources). */
    size_t queued_frames() const;

    void add_fault(const Fault& f);
    void clear_faults();

    /* True from start_frame until the unit's last byte has been consumed. */
    bool frame_in_progress() const;
    /* Starts the next frame unit (one frame, or an image frame followed by a
     * statistics frame, see stats_every). Returns false when a frame is in
     * progress already or the source has none (empty caller queue). */
    bool start_frame(const FrameStart& in = FrameStart());
    /* Drops the rest of the frame in progress (the stream stopped). An image
     * frame whose marker was not sent does not use up its counter value. */
    void abort_frame();

    /* Writes up to `cap` stream bytes into `buf`, stopping at the end of the
     * frame unit and where a transfer ends. */
    Chunk fill(uint8_t* buf, size_t cap);
    /* The next contiguous run of at most `cap` bytes, not consumed; points
     * into the stream's own memory, valid until the next non-const call.
     * len 0 with end_transfer: a zero-length packet (consume(0) takes it);
     * len 0 without: nothing to send (no frame in progress). */
    Span peek(size_t cap);
    /* Consumes `n` bytes of the span last returned by peek() (n <= its len;
     * n == len also takes its end_transfer). Returns true when that finished
     * the frame unit. */
    bool consume(size_t n);

    /* Counters. */
    uint64_t frames_emitted() const { return frames_emitted_; } /* frames fully sent */
    uint64_t bytes_emitted() const { return bytes_emitted_; }
    uint32_t frames_started() const { return frames_started_; }
    uint16_t next_counter() const { return next_counter_; }
    /* Header framing: id of the last frame started (first_frame_id ^ 1
     * before any); a rebuilt stream continues with first_frame_id =
     * frame_id() ^ 1. */
    uint8_t frame_id() const { return frame_id_; }
    /* Wire size of the frame unit in progress (0 when none); for the last one
     * started otherwise. */
    size_t unit_bytes() const { return unit_bytes_; }

private:
    /* One contiguous run of the unit's wire bytes: `len` bytes at `off` of
     * frames_[buf] (buf >= 0) or of extra_ (buf < 0); len 0 is a zero-length
     * packet. */
    struct Piece {
        int32_t buf;
        size_t off;
        size_t len;
        bool end_transfer;  /* a short packet ends here */
        bool frame_end;     /* last piece of one frame */
        bool image_marker;  /* the image frame's marker packet */
    };
    void add_piece(int32_t buf, size_t off, size_t len, bool end_transfer = false);
    size_t add_extra(size_t len, uint8_t fill);
    bool apply_content_faults(std::vector<uint8_t>& frame, uint32_t number);
    /* Framing: append the wire pieces of frame `idx` of the unit. */
    void build_marker_frame(int32_t idx, FrameKind kind, uint16_t counter, uint64_t board_time,
                            uint32_t number);
    void build_header_frame(int32_t idx, uint64_t board_time, uint32_t number);
    bool fault_active(FaultKind k, uint32_t number, uint32_t* amount) const;

    StreamConfig cfg_;
    std::unique_ptr<FrameSource> source_;
    CallerSource* caller_ = nullptr;
    StatsSource stats_src_;
    std::vector<Fault> faults_;

    std::vector<Piece> pieces_;
    size_t piece_ = 0;        /* current piece */
    size_t piece_off_ = 0;    /* bytes of it consumed */
    std::vector<uint8_t> frames_[2];  /* frame bytes of the unit: image, statistics */
    std::vector<uint8_t> extra_;      /* markers, headers, padding, filler */

    bool in_progress_ = false;
    bool frame_altered_ = false;  /* a fault changed frames_[0]'s bytes */
    bool image_marker_pending_ = false;
    uint16_t unit_counter_ = 0;
    uint16_t next_counter_ = 1;
    uint8_t frame_id_ = 0;    /* header framing: id of the last frame started */
    uint32_t frames_started_ = 0;
    uint32_t image_frames_ = 0;
    uint64_t frames_emitted_ = 0;
    uint64_t bytes_emitted_ = 0;
    size_t unit_bytes_ = 0;
};

/* Marker-framing constants. */
constexpr uint32_t kMarkerPacketSize = 512;
constexpr uint32_t kHeaderPacketSize = 16384;
constexpr uint32_t kHeaderSize = 16;

/* Writes a 512-byte marker packet into `p`: signature, kind, counter,
 * board time, last-packet valid bytes (0 when the last data packet is full). */
void write_marker(uint8_t* p, FrameKind kind, uint16_t counter, uint64_t board_time,
                  uint16_t last_valid);

}  // namespace senvora_emu

#endif
