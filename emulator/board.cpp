/* One emulated camera board; see board.h and docs/emulator.md for the
 * behaviour chosen where a real board's is unknown. */
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common.h"
#include "sensor_model.h"

namespace senvora_emu {

namespace {

void put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void put_le64(uint8_t* p, uint64_t x)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(x >> (8 * i));
}

int64_t get_le64(const uint8_t* p)
{
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i)
        x = (x << 8) | p[i];
    return int64_t(x);
}

/* The value width of a register request family, 0 for other codes. */
unsigned family_width(uint8_t req)
{
    switch (req) {
    case 0xD4: case 0xD5: case 0xE1: case 0xE2: return 2;
    case 0xD6: case 0xD7: case 0xDF: case 0xE0: return 1;
    case 0xE5: case 0xE6: return 4;
    default: return 0;
    }
}

bool family_is_read(uint8_t req)
{
    return req == 0xD4 || req == 0xD6 || req == 0xDF || req == 0xE2 || req == 0xE6;
}

bool family_reg8(uint8_t req) { return req >= 0xD4 && req <= 0xD7; }

const char* kStrings[] = {nullptr, "Senvora (emulated)", "Camera board (emulated)"};

}  // namespace

/* Device descriptor followed by the configuration: one vendor interface with
 * bulk IN endpoint 0x82 (1024-byte packets and a companion descriptor on
 * SuperSpeed, 512 bytes on high speed). */
std::vector<uint8_t> board_descriptors(uint16_t vid, uint16_t pid, uint16_t bcd_device, uint16_t bcd_usb,
                                       uint32_t speed)
{
    const bool ss = speed >= 5000;
    std::vector<uint8_t> d = {18, 1};
    put16(d, bcd_usb);
    d.insert(d.end(), {0x00, 0x00, 0x00, uint8_t(ss ? 9 : 64)});
    put16(d, vid);
    put16(d, pid);
    put16(d, bcd_device);
    d.insert(d.end(), {1, 2, 0, 1});
    const uint16_t total = uint16_t(9 + 9 + 7 + (ss ? 6 : 0));
    d.insert(d.end(), {9, 2});
    put16(d, total);
    d.insert(d.end(), {1, 1, 0, 0x80, uint8_t(ss ? 112 : 250)});
    d.insert(d.end(), {9, 4, 0, 0, 1, 0xFF, 0x00, 0x00, 0});
    d.insert(d.end(), {7, 5, 0x82, 0x02});
    put16(d, ss ? 1024 : 512);
    d.push_back(0);
    if (ss)
        d.insert(d.end(), {6, 0x30, 15, 0, 0, 0});
    return d;
}

/* The device qualifier of a high-speed device (a host asks for it). */
std::vector<uint8_t> device_qualifier(uint16_t bcd_usb)
{
    return {10, 6, uint8_t(bcd_usb), uint8_t(bcd_usb >> 8), 0x00, 0x00, 0x00, 64, 1, 0};
}

/* The BOS of a device of USB 2.1 or later (a host reads it): the USB 2.0
 * extension and, on a 5000 link, the SuperSpeed capability (high and super
 * speed, U1/U2 exit latencies of a typical controller). */
std::vector<uint8_t> bos_descriptor(uint32_t speed)
{
    std::vector<uint8_t> d = {5, 15, 0, 0, 1, 7, 16, 2, 0x02, 0, 0, 0};
    if (speed >= 5000) {
        d.insert(d.end(), {10, 16, 3, 0, 0x0C, 0x00, 2, 0x0A, 0xFF, 0x07});
        d[4] = 2;
    }
    d[2] = uint8_t(d.size());
    return d;
}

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

/* -------------------------------------------------------------- control */

/* One control transfer: faults, then standard or vendor handling; logged.
 * Returns 0, a negative errno, or kControlHold for a transfer held without
 * an answer (logged with status -ETIMEDOUT and nothing moved). */
int Board::control(const uint8_t* setup, uint8_t* data, uint32_t* actual)
{
    const uint8_t type = setup[0];
    const uint8_t req = setup[1];
    const uint16_t length = uint16_t(setup[6] | (setup[7] << 8));
    *actual = 0;
    int st;
    bool held = false;
    if (hold_ctl_ > 0 && (hold_req_ < 0 || hold_req_ == req)) {
        --hold_ctl_;
        held = true;
        st = -ETIMEDOUT;
    } else if (stall_ctl_ > 0 && (stall_req_ < 0 || stall_req_ == req)) {
        --stall_ctl_;
        st = -EPIPE;
    } else if ((type & 0x60) == 0x00) {
        st = standard(setup, data, actual);
    } else if ((type & 0x60) == 0x40) {
        st = vendor(setup, data, actual);
    } else {
        st = -EPIPE;
    }
    if (st != 0)
        *actual = 0;
    if (*actual > length)
        *actual = length;
    if (st == 0 && (type & 0x80) && short_ctl_ > 0 && (short_req_ < 0 || short_req_ == req)) {
        --short_ctl_;
        *actual = std::min(*actual, short_ctl_len_);
    }

    senvora_emu_request r{};
    r.bmRequestType = type;
    r.bRequest = req;
    r.wValue = uint16_t(setup[2] | (setup[3] << 8));
    r.wIndex = uint16_t(setup[4] | (setup[5] << 8));
    r.wLength = length;
    r.status = st;
    /* OUT transfers log what the host sent, also when they stalled. */
    const uint32_t moved = (type & 0x80) ? *actual : (st == 0 ? *actual : length);
    r.actual = st == 0 ? *actual : 0;
    memcpy(r.data, data, std::min<uint32_t>(moved, SENVORA_EMU_LOG_DATA_MAX));
    /* A long-running program must not grow the log without bound: past
     * SENVORA_EMU_LOG_MAX entries the oldest half is forgotten. */
    if (log_.size() >= SENVORA_EMU_LOG_MAX)
        log_.erase(log_.begin(), log_.begin() + SENVORA_EMU_LOG_MAX / 2);
    log_.push_back(r);
    if (held) {
        *actual = 0;
        return kControlHold;
    }
    return st;
}

/* Standard requests: descriptors, status, configuration; others stall. */
int Board::standard(const uint8_t* setup, uint8_t* data, uint32_t* actual)
{
    const uint8_t req = setup[1];
    const uint16_t value = uint16_t(setup[2] | (setup[3] << 8));
    const uint16_t length = uint16_t(setup[6] | (setup[7] << 8));
    const bool in = setup[0] & 0x80;
    switch (req) {
    case 0x00: /* GET_STATUS */
        if (!in)
            return -EPIPE;
        memset(data, 0, std::min<uint16_t>(length, 2));
        *actual = std::min<uint16_t>(length, 2);
        return 0;
    case 0x06: { /* GET_DESCRIPTOR */
        if (!in)
            return -EPIPE;
        const uint8_t dt = uint8_t(value >> 8), di = uint8_t(value);
        std::vector<uint8_t> d;
        if (dt == 1)
            d.assign(descriptors_.begin(), descriptors_.begin() + 18);
        else if (dt == 2 && di == 0)
            d.assign(descriptors_.begin() + 18, descriptors_.end());
        else if (dt == 6 && cfg_.speed < 5000)
            d = device_qualifier(cfg_.bcd_usb);
        else if (dt == 15 && cfg_.bcd_usb >= 0x0201)
            d = bos_descriptor(cfg_.speed);
        else if (dt == 3 && di == 0)
            d = {4, 3, 0x09, 0x04};
        else if (dt == 3 && di < 3) {
            const char* s = kStrings[di];
            d = {uint8_t(2 + 2 * strlen(s)), 3};
            for (const char* p = s; *p; ++p)
                d.insert(d.end(), {uint8_t(*p), 0});
        } else
            return -EPIPE;
        *actual = uint32_t(std::min<size_t>(length, d.size()));
        memcpy(data, d.data(), *actual);
        return 0;
    }
    case 0x08: /* GET_CONFIGURATION */
        if (!in || length < 1)
            return -EPIPE;
        data[0] = 1;
        *actual = 1;
        return 0;
    case 0x01: /* CLEAR_FEATURE */
    case 0x03: /* SET_FEATURE */
    case 0x09: /* SET_CONFIGURATION */
    case 0x0B: /* SET_INTERFACE */
        return 0;
    default:
        return -EPIPE;
    }
}

/* Vendor requests of the camera boards. */
int Board::vendor(const uint8_t* setup, uint8_t* data, uint32_t* actual)
{
    const bool in = setup[0] & 0x80;
    const uint8_t req = setup[1];
    const uint16_t value = uint16_t(setup[2] | (setup[3] << 8));
    const uint16_t index = uint16_t(setup[4] | (setup[5] << 8));
    const uint16_t length = uint16_t(setup[6] | (setup[7] << 8));

    if (family_width(req))
        return registers(req, in, value, index, length, data, actual);

    switch (req) {
    case 0x80: /* USB firmware version */
        if (!in)
            return -EPIPE;
        if (length >= 1)
            data[0] = cfg_.fw_major;
        if (length >= 2)
            data[1] = cfg_.fw_minor;
        *actual = std::min<uint16_t>(length, 2);
        return 0;
    case 0xA1: /* start streaming (USB 3 boards) */
    case 0xA2: /* stop streaming */
        if (in || !usb3())
            return -EPIPE;
        if (req == 0xA1) {
            if (!usb_run_) {
                if (stream_->frame_in_progress())
                    stream_->abort_frame();
                restart_pacing();
            }
            usb_run_ = true;
        } else {
            usb_run_ = false;
            stop_stream();
        }
        return 0;
    case 0xB0: { /* read the board clock: UTC_PARA_OUT */
        if (!in)
            return -EPIPE;
        uint8_t rec[24];
        put_le64(rec, uint64_t(counter_now()));
        const double a = 1.0, b = 0.0;
        memcpy(rec + 8, &a, 8);
        memcpy(rec + 16, &b, 8);
        *actual = std::min<uint16_t>(length, 24);
        memcpy(data, rec, *actual);
        return 0;
    }
    case 0xB1: /* counter paired with host time: UTC_PARA_IN */
        if (in || length < 16)
            return -EPIPE;
        c0_ = get_le64(data);
        u0_ = get_le64(data + 8);
        synced_ = true;
        ++sync_count_;
        *actual = 16;
        return 0;
    case 0xF7: /* read user data */
    case 0xF8: { /* write user data */
        if (in != (req == 0xF7) || value < 0x1C00)
            return -EPIPE;
        const unsigned addr = value - 0x1C00u;
        if (length > 32 || addr + length > SENVORA_EMU_USERDATA_SIZE)
            return -EPIPE;
        if (in)
            memcpy(data, userdata_ + addr, length);
        else
            memcpy(userdata_ + addr, data, length);
        *actual = length;
        return 0;
    }
    default:
        return -EPIPE;
    }
}

/* Register families 0xD4..0xE6: device in the high byte of wValue; the
 * register in the high byte of wIndex (8-bit families) or wIndex (16-bit).
 * Reads reply the value bytes then the status byte; writes take the value
 * bytes sent. Writes to a missing device still succeed on the bus. */
int Board::registers(uint8_t req, bool in, uint16_t value, uint16_t index, uint16_t length, uint8_t* data,
                     uint32_t* actual)
{
    const unsigned width = family_width(req);
    if (in != family_is_read(req))
        return -EPIPE;
    const uint8_t dev = uint8_t(value >> 8);
    const uint32_t reg = family_reg8(req) ? (index >> 8) : index;
    if (in) {
        uint8_t reply[5];
        reply[width] = read_status(dev, reg, i2c_.read(dev, reg, width, reply));
        *actual = std::min<uint32_t>(length, width + 1);
        memcpy(data, reply, *actual);
        return 0;
    }
    const unsigned n = std::min<unsigned>(length, width);
    i2c_.write(dev, reg, data, n);
    if (dev == kCpldAddr && i2c_.has_cpld() && n > 0)
        cpld_written(uint8_t(reg), data[n - 1]);
    else if (n > 0)
        sensor_written(dev);
    *actual = length;
    return 0;
}

/* A register of device dev was written: when dev is the image sensor (the
 * first configured, with 16-bit registers), its exposure and gain set the picture's brightness
 * from the next frame, and its frame-rate register the board's pace (0
 * gives the board its own back). */
void Board::sensor_written(uint8_t dev)
{
    Sensor* s = i2c_.sensor(dev);
    if (!s || s->reg_bits != 16 || cfg_.sensor_count == 0 || dev != cfg_.sensor_addr[0])
        return;
    auto reg = [s](uint16_t r) {
        auto it = s->regs.find(s->key(r));
        return it == s->regs.end() ? 0u : it->second;
    };
    brightness_ = sensor_brightness(reg(kExposureReg), reg(kAnalogGainReg), (reg(kAutoExposureReg) & 1) != 0);
    if (stream_)
        stream_->set_brightness(brightness_);
    const double rate = sensor_frame_rate(reg(kFrameRateReg));
    if (rate > 0) {
        if (!sensor_paced_)
            own_fps_ = cfg_.fps;
        sensor_paced_ = true;
        if (cfg_.fps != rate)
            set_fps(rate);
    } else if (sensor_paced_) {
        sensor_paced_ = false;
        set_fps(own_fps_);
    }
}

/* The status byte of a register read of device dev, register reg (as the
 * request carries it): the board-wide fault status when set, else one set
 * for that register, else one set for the whole device, else what the bus
 * gave (bus_status). */
uint8_t Board::read_status(uint8_t dev, uint32_t reg, uint8_t bus_status) const
{
    if (i2c_status_ != 0)
        return i2c_status_;
    auto it = i2c_status_at_.find({dev, int32_t(reg)});
    if (it == i2c_status_at_.end())
        it = i2c_status_at_.find({dev, -1});
    return it == i2c_status_at_.end() ? bus_status : it->second;
}

/* The meaning of CPLD writes.
 *   register 3 (stream and trigger control): bit 7 set stops the free-running
 *   stream (0xC0); 0x00 runs it and leaves external-trigger mode; a rising
 *   bit 5 (0x40 -> 0x60) is a software trigger; 0x40 is the idle level.
 *   register 8 (frame mode): bit 7 set (0x81, 0x80) selects external-trigger
 *   mode and clears the frame-ready flag; 0x00 arms it (and is the continuous
 *   setting) without leaving it.
 *   registers 0, 5, 6, 7 (version, date) and 9 (frame ready) are read-only. */
void Board::cpld_written(uint8_t reg, uint8_t value)
{
    Cpld& c = i2c_.cpld();
    switch (reg) {
    case 0:
        c.regs[0] = cfg_.cpld_version;
        break;
    case 5: c.regs[5] = cfg_.cpld_year; break;
    case 6: c.regs[6] = cfg_.cpld_month; break;
    case 7: c.regs[7] = cfg_.cpld_day; break;
    case 9: c.regs[9] = 0; break;
    case 3: {
        const uint8_t before = cpld_reg3_;
        cpld_reg3_ = value;
        if (value & 0x80) {
            cpld_run_ = false;
            triggers_ = 0; /* a trigger counts for the capture it came in */
            if (!trigger_frame_)
                stop_stream();
        } else if (value == 0x00) {
            if (!cpld_run_ && stream_->frame_in_progress() && !trigger_frame_)
                stream_->abort_frame();
            if (!cpld_run_ || trigger_mode_)
                restart_pacing();
            cpld_run_ = true;
            trigger_mode_ = false;
        } else if ((value & 0x20) && !(before & 0x20)) {
            trigger();
        }
        break;
    }
    case 8:
        if (value & 0x80) {
            trigger_mode_ = true;
            c.regs[9] = 0;
        }
        break;
    default:
        break;
    }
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
