/* The emulated board's control side: its descriptors, the standard and
 * vendor requests, the sensor, CPLD and user-data registers behind them.
 * The stream side is board.cpp. */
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

}  // namespace senvora_emu
