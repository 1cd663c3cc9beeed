/* One emulated camera board: its construction, clock and stream (the control
 * side is board_control.cpp); see board.h and docs/emulator.md for the
 * behaviour chosen where a real board's is unknown. */
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common.h"
#include "sensor_model.h"

namespace senvora_emu {

/* Builds the board from its configuration: descriptors, user data with the
 * serial number, sensors, CPLD registers and the stream. */
Board::Board(const senvora_emu_board_config& cfg) : cfg_(cfg), link_(link_bytes_per_second(cfg.link))
{
    descriptors_ = board_descriptors(cfg.vid, cfg.pid, cfg.bcd_device, cfg.bcd_usb, cfg.speed);
    memcpy(userdata_ + SENVORA_EMU_USERDATA_SIZE - 16, cfg.serial, 16);
    for (unsigned i = 0; i < cfg.sensor_count && i < SENVORA_EMU_MAX_SENSORS; ++i)
        i2c_.add_sensor(cfg.sensor_addr[i], cfg.sensor_reg_bits[i]);
    i2c_.set_cpld(cfg.has_cpld != 0);
    Cpld& c = i2c_.cpld();
    c.regs[0] = cfg.cpld_version;
    c.regs[5] = cfg.cpld_year;
    c.regs[6] = cfg.cpld_month;
    c.regs[7] = cfg.cpld_day;
    c.regs[3] = 0xC0;
    rebuild_stream();
}

Board::~Board() = default;

/* The stream configuration from the board configuration. */
StreamConfig Board::stream_config() const
{
    StreamConfig s;
    s.framing = cfg_.framing == SENVORA_EMU_FRAMING_HEADER ? Framing::Header : Framing::Marker;
    s.format.width = cfg_.width;
    s.format.height = cfg_.height;
    s.format.pixel_bytes = uint8_t(cfg_.pixel_bytes);
    s.format.format = format_mode(cfg_.format);
    s.brightness = brightness_;
    switch (cfg_.source) {
    case SENVORA_EMU_SOURCE_JPEG: s.source = SourceKind::Jpeg; break;
    case SENVORA_EMU_SOURCE_STATS: s.source = SourceKind::Stats; break;
    case SENVORA_EMU_SOURCE_CALLER: s.source = SourceKind::Caller; break;
    default: s.source = SourceKind::Pattern; break;
    }
    return s;
}

/* Replaces the stream with one of the current configuration; the marker
 * counter goes on, frame numbers restart at 0 (frame_base_ keeps the
 * board-wide numbering). Only between frames. */
void Board::rebuild_stream()
{
    uint16_t counter = 1;
    if (stream_) {
        counter = stream_->next_counter();
        frame_base_ += stream_->frames_started();
    }
    StreamConfig s = stream_config();
    s.first_counter = counter;
    stream_ = std::make_unique<Stream>(s);
    /* Faults whose frames are all past can never apply again. */
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                 [this](const Fault& f) {
                                     return f.count != 0 && uint64_t(f.first_frame) + f.count <= frame_base_;
                                 }),
                  faults_.end());
    for (Fault f : faults_) {
        /* Faults are kept in board-wide frame numbers. */
        if (f.first_frame < frame_base_) {
            const uint64_t skip = frame_base_ - f.first_frame;
            if (f.count != 0 && f.count <= skip)
                continue;
            if (f.count != 0)
                f.count -= uint32_t(skip);
            f.first_frame = 0;
        } else {
            f.first_frame -= uint32_t(frame_base_);
        }
        stream_->add_fault(f);
    }
    stream_dirty_ = false;
}

/* ---------------------------------------------------------------- clock */

/* The board counter: 100 ns ticks of CLOCK_MONOTONIC. */
int64_t Board::counter_now() const
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

/* The board time that markers carry: U0 + (counter - C0) since the last 0xB1,
 * 0 before any. */
int64_t Board::board_time() const
{
    return synced_ ? u0_ + (counter_now() - c0_) : 0;
}

void Board::clock(senvora_emu_clock* out) const
{
    out->counter = counter_now();
    out->c0 = c0_;
    out->u0 = u0_;
    out->board_time = synced_ ? u0_ + (out->counter - c0_) : 0;
    out->synced = synced_ ? 1 : 0;
    out->sync_count = sync_count_;
}

/* ---------------------------------------------------------------- stream */

/* Free-running stream enabled: the CPLD runs it (or there is no CPLD) and,
 * on USB 3 boards, 0xA1 started it. */
bool Board::running() const
{
    if (trigger_mode_)
        return false;
    const bool cpld_ok = !i2c_.has_cpld() || cpld_run_;
    return cpld_ok && (!usb3() || usb_run_);
}

/* Whether a new frame may start now; else *wake_ns when it may (pacing). */
bool Board::may_start(int64_t now_ns, int64_t* wake_ns) const
{
    if (trigger_mode_)
        return triggers_ > 0;
    if (!running())
        return false;
    if (cfg_.fps > 0 && backlog_ == 0 && now_ns < next_due_ns_) {
        *wake_ns = next_due_ns_;
        return false;
    }
    return true;
}

/* Starts the next frame with the current board time. */
void Board::start_frame(int64_t now_ns)
{
    if (stream_dirty_)
        rebuild_stream();
    FrameStart fs;
    fs.board_time = uint64_t(board_time());
    const bool paced = !trigger_mode_ && cfg_.fps > 0;
    /* Late again while frames of an earlier overflow are still held (a host
     * that takes one transfer now and then): the earlier loss is committed
     * now, so that every lost frame shows in the counter. */
    const bool late_again = paced && next_due_ns_ != 0 && now_ns - next_due_ns_ > int64_t(1e9 / cfg_.fps);
    if (paced && drops_due_ && (backlog_ == 0 || late_again)) {
        /* The frames lost to the overflow used up their counter values. */
        fs.set_counter = true;
        fs.counter = uint16_t(stream_->next_counter() + drops_due_);
    }
    if (!stream_->start_frame(fs))
        return;
    if (fs.set_counter) {
        frames_dropped_ += drops_due_;
        drops_due_ = 0;
    }
    if (trigger_mode_) {
        --triggers_;
        trigger_frame_ = true;
    } else if (paced) {
        const int64_t period = int64_t(1e9 / cfg_.fps);
        if (next_due_ns_ == 0) {
            next_due_ns_ = now_ns + period;
        } else if (now_ns - next_due_ns_ > period) {
            account_overflow(now_ns, period);
            next_due_ns_ = now_ns + period;
        } else if (backlog_ > 0) {
            --backlog_;
            next_due_ns_ = now_ns + period;
        } else {
            next_due_ns_ += period;
        }
    }
}

/* A paced frame started more than a period late: the host did not take data
 * (the board fills URBs when the host reaps them, so a host that stops
 * reading leaves them unfilled, where a real bus would have filled them and
 * then the board's FIFO). The sensor went on producing a frame every period
 * since the frame was due; together with frames still held from an earlier
 * overflow (backlog_), the oldest of them fit into the host's queued URBs
 * (one frame each at most: a paced stream ends every transfer at the
 * frame's end) and a FIFO of kFifoFrames frames. Those go out without
 * pacing, this frame being the first; the rest were lost, and the frame
 * after the held ones carries the marker counter after theirs. */
void Board::account_overflow(int64_t now_ns, int64_t period)
{
    constexpr uint64_t kFifoFrames = 2;
    if (period <= 0)
        return;
    const uint64_t produced = backlog_ + uint64_t((now_ns - next_due_ns_) / period) + 1;
    const size_t unit = stream_->unit_bytes();
    const uint64_t urbs_per_frame = urb_size_ && unit ? (unit + urb_size_ - 1) / urb_size_ : 1;
    const uint64_t held = urbs_pending_ / urbs_per_frame + kFifoFrames;
    if (produced > held)
        drops_due_ += produced - held;
    backlog_ = std::min(produced, held) - 1;
}

/* The pacing starts afresh (stream started or stopped, a hold ended): no
 * frame is late and no overflow is pending. */
void Board::restart_pacing()
{
    next_due_ns_ = 0;
    backlog_ = 0;
    drops_due_ = 0;
}

/* The stream stopped: the frame in progress is dropped, and so are frames
 * held after an overflow (the board's FIFO is flushed). */
void Board::stop_stream()
{
    if (stream_->frame_in_progress())
        stream_->abort_frame();
    trigger_frame_ = false;
    restart_pacing();
}

/* The host discarded every bulk URB, or the program holding them died: the
 * board cannot tell the two apart, and neither stops its stream. A
 * free-running stream goes on where it was (its frame in progress is sent
 * on into the next URBs, whichever program submits them) until a stop
 * request or the CPLD stops it. USB 3 boards without a CPLD have no other
 * stop signal for their stream (type-4 boards get no 0xA2), so this stops
 * them and drops their frame. A triggered frame is sent only into URBs armed
 * for it: it is dropped too. */
void Board::bulk_idle(uint8_t)
{
    if (usb3() && !i2c_.has_cpld()) {
        usb_run_ = false;
        stop_stream();
        return;
    }
    if (trigger_frame_)
        stop_stream();
}

bool Board::bulk_ready(uint8_t, int64_t now_ns, int64_t* wake_ns)
{
    if (stall_urbs_ || zero_urbs_)
        return true;
    if (hold_ms_) {
        hold_until_ns_ = now_ns + int64_t(hold_ms_) * 1000000;
        hold_ms_ = 0;
    }
    if (hold_until_ns_) {
        if (now_ns < hold_until_ns_) {
            *wake_ns = hold_until_ns_;
            return false;
        }
        hold_until_ns_ = 0;
        restart_pacing();
    }
    if (!link_.ready(now_ns, wake_ns))
        return false;
    if (stream_->frame_in_progress())
        return true;
    if (stream_dirty_ && !stream_->frame_in_progress())
        rebuild_stream();
    if (cfg_.source == SENVORA_EMU_SOURCE_CALLER && stream_->queued_frames() == 0)
        return false;
    return may_start(now_ns, wake_ns);
}

/* Fills the URB from the stream; see DeviceLogic::bulk_fill. The bytes
 * sent take their time on the link (link_pacing.h): the next URB waits. */
int Board::bulk_fill(uint8_t, BulkSink& sink, size_t cap, size_t* filled)
{
    const size_t before = *filled;
    const int64_t now = mono_ns();
    const int st = fill_urb(sink, cap, filled, now);
    link_.carried(now, *filled - before);
    return st;
}

/* bulk_fill without the link: faults first, then stream bytes. */
int Board::fill_urb(BulkSink& sink, size_t cap, size_t* filled, int64_t now)
{
    if (stall_urbs_) {
        --stall_urbs_;
        ++urbs_completed_;
        return -EPIPE;
    }
    if (zero_urbs_ && *filled == 0) {
        --zero_urbs_;
        ++urbs_completed_;
        ended_transfer_ = true;
        return 0;
    }
    size_t limit = cap;
    if (short_urbs_)
        limit = std::min<size_t>(cap, short_len_);
    urb_size_ = cap;
    ended_transfer_ = false;
    while (*filled < limit) {
        if (!stream_->frame_in_progress()) {
            int64_t wake = 0;
            if (hold_until_ns_ && now < hold_until_ns_)
                break;
            if (stream_dirty_)
                rebuild_stream();
            if (!may_start(now, &wake)) {
                /* Between frames with nothing more to send now: the board
                 * ends the transfer with a zero-length packet. */
                if (*filled > 0) {
                    ++urbs_completed_;
                    ended_transfer_ = true;
                    return 0;
                }
                break;
            }
            start_frame(now);
            if (!stream_->frame_in_progress())
                break;
        }
        Span s = stream_->peek(limit - *filled);
        if (s.len == 0 && !s.end_transfer)
            break;
        if (!sink.write(*filled, s.data, s.len)) {
            ++urbs_completed_;
            return -EFAULT;
        }
        const bool frame_done = stream_->consume(s.len);
        *filled += s.len;
        bytes_sent_ += s.len;
        if (frame_done) {
            ++frames_sent_;
            if (trigger_frame_) {
                trigger_frame_ = false;
                i2c_.cpld().regs[9] = 1;
            }
        }
        if (s.end_transfer) {
            ++urbs_completed_;
            ended_transfer_ = true;
            return 0;
        }
    }
    if (*filled >= limit && limit > 0) {
        if (short_urbs_ && limit < cap)
            --short_urbs_;
        ended_transfer_ = limit < cap;
        ++urbs_completed_;
        return 0;
    }
    return 1;
}

void Board::stream_state(senvora_emu_stream_state* out) const
{
    out->streaming = (running() || (trigger_mode_ && (triggers_ > 0 || trigger_frame_))) ? 1 : 0;
    out->trigger_mode = trigger_mode_ ? 1 : 0;
    out->urbs_pending = urbs_pending_;
    out->triggers_pending = triggers_;
    out->frames_sent = frames_sent_;
    out->bytes_sent = bytes_sent_;
    out->urbs_completed = urbs_completed_;
    out->frames_dropped = frames_dropped_;
}

bool Board::set_format(uint32_t width, uint32_t height, uint32_t pixel_bytes, uint32_t format)
{
    if (width == 0 || height == 0 || pixel_bytes == 0 || pixel_bytes > 2)
        return false;
    cfg_.width = width;
    cfg_.height = height;
    cfg_.pixel_bytes = pixel_bytes;
    cfg_.format = format;
    stream_dirty_ = true;
    return true;
}

bool Board::set_source(uint32_t source)
{
    if (source > SENVORA_EMU_SOURCE_CALLER)
        return false;
    cfg_.source = source;
    stream_dirty_ = true;
    return true;
}

bool Board::set_fps(double fps)
{
    if (!(fps >= 0))
        return false;
    cfg_.fps = fps;
    restart_pacing();
    return true;
}

/* Queues a caller frame; switches the stream to the caller source first if
 * needed (at the next frame boundary). */
bool Board::push_frame(const void* data, size_t len)
{
    if (cfg_.source != SENVORA_EMU_SOURCE_CALLER)
        return false;
    if (stream_dirty_ && !stream_->frame_in_progress())
        rebuild_stream();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return stream_->push_frame(std::vector<uint8_t>(p, p + len));
}

size_t Board::expected_frame(uint64_t n, void* buf, size_t cap) const
{
    FrameFormat f = stream_config().format;
    std::vector<uint8_t> v = pattern_frame(f, uint32_t(n));
    if (buf && cap)
        memcpy(buf, v.data(), std::min(cap, v.size()));
    return v.size();
}

/* A trigger: counted in external-trigger mode, ignored otherwise. */
void Board::trigger()
{
    if (trigger_mode_)
        ++triggers_;
}

void Board::stall_control(uint32_t count, int32_t bRequest)
{
    stall_ctl_ = count;
    stall_req_ = bRequest;
}

/* The next count control transfers (only code bRequest when >= 0) get no
 * answer; count 0 clears. */
void Board::hold_control(uint32_t count, int32_t bRequest)
{
    hold_ctl_ = count;
    hold_req_ = bRequest;
}

/* The next count device-to-host control transfers (only code bRequest when
 * >= 0) that succeed move at most length bytes; count 0 clears. */
void Board::short_control(uint32_t count, int32_t bRequest, uint32_t length)
{
    short_ctl_ = count;
    short_req_ = bRequest;
    short_ctl_len_ = length;
}

/* Status byte of register reads of device addr, register reg (-1: every
 * register of the device); status 0 removes the setting. */
void Board::set_i2c_status_at(uint8_t addr, int32_t reg, uint8_t status)
{
    const std::pair<uint8_t, int32_t> key(addr, reg < 0 ? -1 : reg);
    if (status == 0)
        i2c_status_at_.erase(key);
    else
        i2c_status_at_[key] = status;
}

bool Board::bulk_fault(uint32_t kind, uint32_t count, uint32_t param)
{
    switch (kind) {
    case SENVORA_EMU_BULK_HOLD:
        hold_ms_ = param;
        hold_until_ns_ = 0;
        return true;
    case SENVORA_EMU_BULK_ZERO_LENGTH: zero_urbs_ = count; return true;
    case SENVORA_EMU_BULK_SHORT:
        short_urbs_ = count;
        short_len_ = param;
        return true;
    case SENVORA_EMU_BULK_STALL: stall_urbs_ = count; return true;
    default: return false;
    }
}

/* Stream faults go to the generator, in board-wide frame numbers. */
bool Board::stream_fault(uint32_t kind, uint64_t from_frame, uint32_t count, uint32_t param)
{
    Fault f;
    const bool header = cfg_.framing == SENVORA_EMU_FRAMING_HEADER;
    switch (kind) {
    case SENVORA_EMU_STREAM_COUNTER_GAP: f.kind = FaultKind::CounterGap; break;
    case SENVORA_EMU_STREAM_TRUNCATE: f.kind = FaultKind::Truncate; break;
    case SENVORA_EMU_STREAM_OVERSIZE: f.kind = FaultKind::Oversize; break;
    case SENVORA_EMU_STREAM_MISFRAME: f.kind = header ? FaultKind::NoEndOfFrame : FaultKind::MisalignedMarker; break;
    case SENVORA_EMU_STREAM_JPEG_NO_SOI: f.kind = FaultKind::JpegNoStart; break;
    case SENVORA_EMU_STREAM_JPEG_NO_EOI: f.kind = FaultKind::JpegNoEnd; break;
    case SENVORA_EMU_STREAM_NO_TOGGLE: f.kind = FaultKind::NoToggle; break;
    case SENVORA_EMU_STREAM_ZERO_LENGTH: f.kind = FaultKind::ZeroLength; break;
    case SENVORA_EMU_STREAM_SHORT_TRANSFER: f.kind = FaultKind::ShortTransfer; break;
    default: return false;
    }
    f.first_frame = uint32_t(from_frame);
    f.count = count;
    f.amount = param;
    /* The current stream numbers its frames from frame_base_; a fault
     * wholly before it is kept nowhere. */
    if (f.count != 0 && f.first_frame + uint64_t(f.count) <= frame_base_)
        return true;
    faults_.push_back(f);
    if (f.first_frame < frame_base_) {
        if (f.count != 0)
            f.count -= uint32_t(frame_base_ - f.first_frame);
        f.first_frame = 0;
    } else {
        f.first_frame -= uint32_t(frame_base_);
    }
    stream_->add_fault(f);
    return true;
}

}  // namespace senvora_emu
