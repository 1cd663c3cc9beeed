/* The emulator's C API (senvora_emu.h) over the bus and the boards. */
#include "emu_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "common.h"
#include "usbdevfs.h"

#ifndef SENVORA_USB2_VID
#error "SENVORA_USB2_VID and the other ids come from the build (CMake cache)"
#endif

using namespace senvora_emu;

struct senvora_emu_board {
    Board* board = nullptr;     /* owned by dev */
    UsbDevice* dev = nullptr;   /* owned by the bus */
};

struct senvora_emu_bus_ {
    std::unique_ptr<UsbBus> bus;
    std::vector<std::unique_ptr<senvora_emu_board>> boards;
    std::mutex mu;
};

namespace {

/* Runs f on the board with its device mutex held. */
template <class F>
auto with_board(senvora_emu_board* b, F f) -> decltype(f(*b->board))
{
    std::lock_guard<std::mutex> lock(b->dev->mutex());
    return f(*b->board);
}

/* After a change that may let bulk data flow. */
void refresh(senvora_emu_board* b)
{
    std::lock_guard<std::mutex> lock(b->dev->mutex());
    b->dev->refresh_locked();
}

bool parse_uint(const char* s, unsigned long max, unsigned long* out)
{
    if (!s || !*s)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

bool parse_format(const char* s, uint32_t* out)
{
    static const struct { const char* name; uint32_t v; } names[] = {
        {"raw", FORMAT_MODE_RAW}, {"rgb", FORMAT_MODE_RGB}, {"yuv", FORMAT_MODE_YUV},
        {"jpg", FORMAT_MODE_JPG}, {"jpeg", FORMAT_MODE_JPG}, {"mon", FORMAT_MODE_MON},
        {"raw_d", FORMAT_MODE_RAW_D}, {"mon_d", FORMAT_MODE_MON_D}, {"stats", FORMAT_MODE_STATS}};
    for (auto& n : names)
        if (strcasecmp(s, n.name) == 0) {
            *out = n.v;
            return true;
        }
    unsigned long v;
    if (parse_uint(s, 255, &v)) {
        *out = uint32_t(v);
        return true;
    }
    return false;
}

void set_serial(senvora_emu_board_config* cfg, const char* text)
{
    memset(cfg->serial, 0, sizeof cfg->serial);
    memcpy(cfg->serial, text, strnlen(text, sizeof cfg->serial));
}

}  // namespace

extern "C" {

/* Presets; see the header. Returns 0, or -1 for an unknown preset. */
int senvora_emu_board_config_init(senvora_emu_board_config* cfg, const char* preset)
{
    if (!cfg)
        return -1;
    memset(cfg, 0, sizeof *cfg);
    cfg->vid = SENVORA_USB2_VID;
    cfg->pid = SENVORA_USB2_PID_1;
    cfg->bcd_device = 0x0020;
    cfg->bcd_usb = 0x0200;
    cfg->speed = 480;
    cfg->fw_major = 3;
    cfg->fw_minor = 20;
    cfg->has_cpld = 1;
    cfg->cpld_version = 40;
    cfg->cpld_year = 21;
    cfg->cpld_month = 6;
    cfg->cpld_day = 6;
    cfg->sensor_count = 1;
    cfg->sensor_addr[0] = 0x36;
    cfg->sensor_reg_bits[0] = 16;
    cfg->framing = SENVORA_EMU_FRAMING_MARKER;
    cfg->source = SENVORA_EMU_SOURCE_PATTERN;
    cfg->format = FORMAT_MODE_RAW;
    cfg->width = 640;
    cfg->height = 480;
    cfg->pixel_bytes = 1;
    cfg->fps = 0;
    set_serial(cfg, "EMU-USB2-0000001");
    if (!preset || strcmp(preset, "usb2") == 0)
        return 0;
    if (strcmp(preset, "usb2b") == 0) {
        cfg->pid = SENVORA_USB2_PID_2;
        cfg->bcd_device = 0x0010;
        cfg->fw_major = 2;
        cfg->fw_minor = 10;
        cfg->cpld_version = 20;
        cfg->cpld_year = 18;
        cfg->cpld_month = 1;
        cfg->cpld_day = 1;
        set_serial(cfg, "EMU-USB2B-000001");
        return 0;
    }
    if (strcmp(preset, "usb3") == 0 || strcmp(preset, "usb3m") == 0) {
        const bool m = preset[4] == 'm';
        cfg->vid = SENVORA_USB3_VID;
        cfg->pid = m ? SENVORA_USB3_PID_2 : SENVORA_USB3_PID_1;
        cfg->bcd_device = 0x0030;
        cfg->bcd_usb = 0x0320;
        cfg->speed = 5000;
        cfg->fw_minor = 22;
        cfg->cpld_year = 22;
        cfg->cpld_month = 3;
        cfg->cpld_day = 15;
        cfg->framing = m ? SENVORA_EMU_FRAMING_MARKER : SENVORA_EMU_FRAMING_HEADER;
        set_serial(cfg, m ? "EMU-USB3M-000001" : "EMU-USB3-0000001");
        return 0;
    }
    return -1;
}

/* key=value settings; see the header and docs/emulator.md. */
int senvora_emu_board_config_set(senvora_emu_board_config* cfg, const char* key, const char* value)
{
    if (!cfg || !key || !value)
        return -1;
    unsigned long v = 0;
    const std::string k = key;
    if (k == "vid" || k == "pid" || k == "bcd_device" || k == "bcd_usb") {
        if (!parse_uint(value, 0xFFFF, &v))
            return -1;
        uint16_t* f = k == "vid" ? &cfg->vid : k == "pid" ? &cfg->pid : k == "bcd_device" ? &cfg->bcd_device
                                                                                          : &cfg->bcd_usb;
        *f = uint16_t(v);
        return 0;
    }
    if (k == "speed") {
        if (!parse_uint(value, 100000, &v) || (v != 5000 && v != 480))
            return -1;
        cfg->speed = uint32_t(v);
        return 0;
    }
    if (k == "bus") {
        if (!parse_uint(value, 255, &v))
            return -1;
        cfg->busnum = uint32_t(v);
        return 0;
    }
    if (k == "serial") {
        set_serial(cfg, value);
        return 0;
    }
    if (k == "fw") { /* major.minor */
        unsigned a, b;
        char c;
        if (sscanf(value, "%u.%u%c", &a, &b, &c) != 2 || a > 255 || b > 255)
            return -1;
        cfg->fw_major = uint8_t(a);
        cfg->fw_minor = uint8_t(b);
        return 0;
    }
    if (k == "cpld") {
        if (!parse_uint(value, 1, &v))
            return -1;
        cfg->has_cpld = uint8_t(v);
        return 0;
    }
    if (k == "cpld_version") {
        if (!parse_uint(value, 255, &v))
            return -1;
        cfg->cpld_version = uint8_t(v);
        return 0;
    }
    if (k == "cpld_date") { /* yy-mm-dd */
        unsigned y, m, d;
        char c;
        if (sscanf(value, "%u-%u-%u%c", &y, &m, &d, &c) != 3 || y > 255 || m > 255 || d > 255)
            return -1;
        cfg->cpld_year = uint8_t(y);
        cfg->cpld_month = uint8_t(m);
        cfg->cpld_day = uint8_t(d);
        return 0;
    }
    if (k == "sensor") { /* addr[/bits][:addr[/bits]]... */
        senvora_emu_board_config tmp = *cfg;
        tmp.sensor_count = 0;
        std::string s = value;
        size_t pos = 0;
        while (pos <= s.size() && !s.empty()) {
            size_t end = s.find(':', pos);
            std::string item = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            std::string bits = "16";
            size_t slash = item.find('/');
            if (slash != std::string::npos) {
                bits = item.substr(slash + 1);
                item = item.substr(0, slash);
            }
            unsigned long a, b;
            if (tmp.sensor_count >= SENVORA_EMU_MAX_SENSORS || !parse_uint(item.c_str(), 255, &a) ||
                !parse_uint(bits.c_str(), 16, &b) || (b != 8 && b != 16))
                return -1;
            tmp.sensor_addr[tmp.sensor_count] = uint8_t(a);
            tmp.sensor_reg_bits[tmp.sensor_count] = uint8_t(b);
            ++tmp.sensor_count;
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        *cfg = tmp;
        return 0;
    }
    if (k == "framing") {
        if (strcmp(value, "marker") == 0)
            cfg->framing = SENVORA_EMU_FRAMING_MARKER;
        else if (strcmp(value, "header") == 0)
            cfg->framing = SENVORA_EMU_FRAMING_HEADER;
        else
            return -1;
        return 0;
    }
    if (k == "source") {
        static const char* names[] = {"pattern", "jpeg", "stats", "caller"};
        for (uint32_t i = 0; i < 4; ++i)
            if (strcmp(value, names[i]) == 0) {
                cfg->source = i;
                if (i == SENVORA_EMU_SOURCE_JPEG)
                    cfg->format = FORMAT_MODE_JPG;
                return 0;
            }
        return -1;
    }
    if (k == "format")
        return parse_format(value, &cfg->format) ? 0 : -1;
    if (k == "width" || k == "height") {
        if (!parse_uint(value, 65535, &v) || v == 0)
            return -1;
        (k == "width" ? cfg->width : cfg->height) = uint32_t(v);
        return 0;
    }
    if (k == "pixel_bytes") {
        if (!parse_uint(value, 2, &v) || v == 0)
            return -1;
        cfg->pixel_bytes = uint32_t(v);
        return 0;
    }
    if (k == "fps") {
        char* end = nullptr;
        double f = strtod(value, &end);
        if (!*value || *end || !(f >= 0))
            return -1;
        cfg->fps = f;
        return 0;
    }
    return -1;
}

/* Creates the bus; null when umockdev fails. */
senvora_emu_bus_* senvora_emu_new(void)
{
    std::unique_ptr<senvora_emu_bus_> e(new (std::nothrow) senvora_emu_bus_);
    if (!e)
        return nullptr;
    e->bus = std::make_unique<UsbBus>();
    if (!e->bus->ok())
        return nullptr;
    return e.release();
}

void senvora_emu_free(senvora_emu_bus_* emu)
{
    if (!emu)
        return;
    emu->bus.reset();
    delete emu;
}

const char* senvora_emu_root_dir(senvora_emu_bus_* emu)
{
    return emu ? emu->bus->root_dir().c_str() : nullptr;
}

/* The bus's usbfs memory limit and mappings; see senvora_emu.h. */
int senvora_emu_set_usbfs_memory_mb(senvora_emu_bus_* emu, uint32_t mb)
{
    if (!emu)
        return -1;
    emu->bus->set_usbfs_limit(uint64_t(mb) << 20);
    return 0;
}

int senvora_emu_set_usbfs_mmap(senvora_emu_bus_* emu, int allowed)
{
    if (!emu)
        return -1;
    emu->bus->set_usbfs_mmap(allowed != 0);
    return 0;
}

uint64_t senvora_emu_usbfs_memory_used(senvora_emu_bus_* emu) { return emu ? emu->bus->usbfs_used() : 0; }

/* Adds a board; null for an invalid configuration. */
senvora_emu_board* senvora_emu_add_board(senvora_emu_bus_* emu, const senvora_emu_board_config* cfg)
{
    if (!emu || !cfg)
        return nullptr;
    if ((cfg->speed != 5000 && cfg->speed != 480) || cfg->width == 0 || cfg->height == 0 ||
        cfg->pixel_bytes == 0 || cfg->pixel_bytes > 2 || cfg->sensor_count > SENVORA_EMU_MAX_SENSORS ||
        cfg->busnum > 255 || cfg->source > SENVORA_EMU_SOURCE_CALLER || !(cfg->fps >= 0))
        return nullptr;
    std::lock_guard<std::mutex> lock(emu->mu);
    auto board = std::make_unique<Board>(*cfg);
    Board* raw = board.get();
    DeviceSpec spec;
    spec.descriptors = board_descriptors(cfg->vid, cfg->pid, cfg->bcd_device, cfg->bcd_usb, cfg->speed);
    spec.speed = cfg->speed;
    spec.busnum = uint8_t(cfg->busnum ? cfg->busnum : (cfg->speed >= 5000 ? 2 : 1));
    spec.vid = cfg->vid;
    spec.pid = cfg->pid;
    spec.bcd_device = cfg->bcd_device;
    UsbDevice* dev = emu->bus->add(spec, std::move(board));
    if (!dev)
        return nullptr;
    auto b = std::make_unique<senvora_emu_board>();
    b->board = raw;
    b->dev = dev;
    emu->boards.push_back(std::move(b));
    return emu->boards.back().get();
}

/* Adds a plain device. Returns 0, or -1. */
int senvora_emu_add_device(senvora_emu_bus_* emu, uint16_t vid, uint16_t pid, uint32_t speed)
{
    if (!emu || (speed != 5000 && speed != 480))
        return -1;
    std::lock_guard<std::mutex> lock(emu->mu);
    DeviceSpec spec;
    spec.descriptors = board_descriptors(vid, pid, 0x0100, speed >= 5000 ? 0x0300 : 0x0200, speed);
    spec.speed = speed;
    spec.busnum = uint8_t(speed >= 5000 ? 2 : 1);
    spec.vid = vid;
    spec.pid = pid;
    spec.bcd_device = 0x0100;
    return emu->bus->add(spec, std::make_unique<PlainDevice>()) ? 0 : -1;
}

int senvora_emu_board_address(senvora_emu_board* board, uint8_t* busnum, uint8_t* devnum)
{
    if (busnum)
        *busnum = board->dev->busnum();
    if (devnum)
        *devnum = board->dev->devnum();
    return 0;
}

int senvora_emu_board_unplug(senvora_emu_board* board) { return board->dev->unplug() ? 0 : -1; }

int senvora_emu_board_set_access(senvora_emu_board* board, int allowed)
{
    return board->dev->set_access(allowed != 0) ? 0 : -1;
}

size_t senvora_emu_board_log_count(senvora_emu_board* board)
{
    return with_board(board, [](Board& b) { return b.log().size(); });
}

int senvora_emu_board_log_get(senvora_emu_board* board, size_t i, senvora_emu_request* out)
{
    return with_board(board, [&](Board& b) {
        if (!out || i >= b.log().size())
            return -1;
        *out = b.log()[i];
        return 0;
    });
}

void senvora_emu_board_log_clear(senvora_emu_board* board)
{
    with_board(board, [](Board& b) { b.clear_log(); });
}

int senvora_emu_board_sensor_read(senvora_emu_board* board, uint8_t addr, uint16_t reg, uint32_t* val)
{
    return with_board(board, [&](Board& b) {
        Sensor* s = b.i2c().sensor(addr);
        if (!s || !val)
            return -1;
        auto it = s->regs.find(s->key(reg));
        *val = it == s->regs.end() ? 0 : it->second;
        return 0;
    });
}

int senvora_emu_board_sensor_write(senvora_emu_board* board, uint8_t addr, uint16_t reg, uint32_t val)
{
    return with_board(board, [&](Board& b) {
        Sensor* s = b.i2c().sensor(addr);
        if (!s)
            return -1;
        s->regs[s->key(reg)] = val;
        return 0;
    });
}

int senvora_emu_board_cpld_read(senvora_emu_board* board, uint8_t reg, uint8_t* val)
{
    return with_board(board, [&](Board& b) {
        if (!b.i2c().has_cpld() || !val)
            return -1;
        *val = b.i2c().cpld().regs[reg];
        return 0;
    });
}

int senvora_emu_board_cpld_write(senvora_emu_board* board, uint8_t reg, uint8_t val)
{
    return with_board(board, [&](Board& b) {
        if (!b.i2c().has_cpld())
            return -1;
        b.i2c().cpld().regs[reg] = val;
        return 0;
    });
}

int senvora_emu_board_userdata_read(senvora_emu_board* board, uint16_t addr, void* buf, size_t len)
{
    if (size_t(addr) + len > SENVORA_EMU_USERDATA_SIZE || (len && !buf))
        return -1;
    with_board(board, [&](Board& b) { memcpy(buf, b.userdata() + addr, len); });
    return 0;
}

int senvora_emu_board_userdata_write(senvora_emu_board* board, uint16_t addr, const void* buf, size_t len)
{
    if (size_t(addr) + len > SENVORA_EMU_USERDATA_SIZE || (len && !buf))
        return -1;
    with_board(board, [&](Board& b) { memcpy(b.userdata() + addr, buf, len); });
    return 0;
}

int senvora_emu_board_clock(senvora_emu_board* board, senvora_emu_clock* out)
{
    with_board(board, [&](Board& b) { b.clock(out); });
    return 0;
}

int senvora_emu_board_stream_state(senvora_emu_board* board, senvora_emu_stream_state* out)
{
    with_board(board, [&](Board& b) { b.stream_state(out); });
    return 0;
}

int senvora_emu_board_set_format(senvora_emu_board* board, uint32_t width, uint32_t height, uint32_t pixel_bytes,
                                 uint32_t format)
{
    int r = with_board(board, [&](Board& b) { return b.set_format(width, height, pixel_bytes, format) ? 0 : -1; });
    refresh(board);
    return r;
}

int senvora_emu_board_set_source(senvora_emu_board* board, uint32_t source)
{
    int r = with_board(board, [&](Board& b) { return b.set_source(source) ? 0 : -1; });
    refresh(board);
    return r;
}

int senvora_emu_board_set_fps(senvora_emu_board* board, double fps)
{
    int r = with_board(board, [&](Board& b) { return b.set_fps(fps) ? 0 : -1; });
    refresh(board);
    return r;
}

int senvora_emu_board_push_frame(senvora_emu_board* board, const void* data, size_t len)
{
    if (len && !data)
        return -1;
    int r = with_board(board, [&](Board& b) { return b.push_frame(data, len) ? 0 : -1; });
    refresh(board);
    return r;
}

size_t senvora_emu_board_expected_frame(senvora_emu_board* board, uint64_t n, void* buf, size_t cap)
{
    return with_board(board, [&](Board& b) { return b.expected_frame(n, buf, cap); });
}

int senvora_emu_board_trigger(senvora_emu_board* board)
{
    std::lock_guard<std::mutex> lock(board->dev->mutex());
    if (board->dev->unplugged_locked())
        return -1;
    board->board->trigger();
    board->dev->refresh_locked();
    return 0;
}

int senvora_emu_board_stall_control(senvora_emu_board* board, uint32_t count, int32_t bRequest)
{
    with_board(board, [&](Board& b) { b.stall_control(count, bRequest); });
    return 0;
}

int senvora_emu_board_hold_control(senvora_emu_board* board, uint32_t count, int32_t bRequest)
{
    with_board(board, [&](Board& b) { b.hold_control(count, bRequest); });
    return 0;
}

int senvora_emu_board_short_control(senvora_emu_board* board, uint32_t count, int32_t bRequest, uint32_t length)
{
    with_board(board, [&](Board& b) { b.short_control(count, bRequest, length); });
    return 0;
}

int senvora_emu_board_set_i2c_status(senvora_emu_board* board, uint8_t status)
{
    with_board(board, [&](Board& b) { b.set_i2c_status(status); });
    return 0;
}

int senvora_emu_board_set_i2c_status_at(senvora_emu_board* board, uint8_t addr, int32_t reg, uint8_t status)
{
    with_board(board, [&](Board& b) { b.set_i2c_status_at(addr, reg, status); });
    return 0;
}

int senvora_emu_board_bulk_fault(senvora_emu_board* board, uint32_t kind, uint32_t count, uint32_t param)
{
    int r = with_board(board, [&](Board& b) { return b.bulk_fault(kind, count, param) ? 0 : -1; });
    refresh(board);
    return r;
}

int senvora_emu_board_stream_fault(senvora_emu_board* board, uint32_t kind, uint64_t from_frame, uint32_t count,
                                   uint32_t param)
{
    return with_board(board, [&](Board& b) { return b.stream_fault(kind, from_frame, count, param) ? 0 : -1; });
}

}  // extern "C"
