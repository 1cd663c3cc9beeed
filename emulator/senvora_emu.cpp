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
#include "replay_board.h"
#include "usbdevfs.h"

using namespace senvora_emu;

// Gives C callers opaque handles to an emulated USB bus and its boards, and turns their calls into
// locked operations on the C++ objects. A bus comes first; each configurable board added to it
// yields a handle pairing the board's logic with its USB device, while replayed and plain devices
// yield only a status. Later calls go through that handle and take the device's mutex, which is
// how they stay apart from the bus's own work on the board. Changes that may release waiting bulk
// data are followed by a refresh of the device. Freeing the bus ends the life of every handle.
struct senvora_emu_board {
    Board* board = nullptr;     /* owned by dev */
    UsbDevice* dev = nullptr;   /* owned by the bus */
};

// Owns the bus and the handles given to callers. Handles are added but not removed one by one, so
// an unplugged board's handle can still be used until the bus is freed. The mutex serialises
// additions; work on a board uses that device's own mutex instead.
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
    // The lock lasts until f has returned, so f should copy out what the caller needs and hand
    // back no reference into the board. The mutex is not recursive: f must not call refresh or
    // with_board for the same board.
    std::lock_guard<std::mutex> lock(b->dev->mutex());
    return f(*b->board);
}

/* After a change that may let bulk data flow. */
void refresh(senvora_emu_board* b)
{
    // Takes the mutex itself, so callers must have left with_board first. Between the two locks
    // another thread may get at the device; trigger shows the form that keeps both steps under one
    // lock.
    std::lock_guard<std::mutex> lock(b->dev->mutex());
    b->dev->refresh_locked();
}

}  // namespace

extern "C" {

/* Creates the bus; null when umockdev fails. */
senvora_emu_bus_* senvora_emu_new(void)
{
    std::unique_ptr<senvora_emu_bus_> e(new (std::nothrow) senvora_emu_bus_);
    if (!e)
        return nullptr;
    e->bus = std::make_unique<UsbBus>();
    // On failure the unique_ptr destroys the half-made bus; on success release passes ownership to
    // the caller, who gives it back through senvora_emu_free.
    if (!e->bus->ok())
        return nullptr;
    return e.release();
}

void senvora_emu_free(senvora_emu_bus_* emu)
{
    if (!emu)
        return;
    // The bus goes first, while the handles and the mutex still exist. Plain member destruction
    // runs in reverse order of declaration and would destroy those two before it.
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
    // Widening before the shift matters: 16 MiB becomes 16777216 bytes, and from 4096 MiB on the
    // byte count no longer fits in 32 bits.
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
    return senvora_emu_add_board_access(emu, cfg, 1);
}

/* Adds a board, its node refused from the start when allowed is 0; see
 * senvora_emu.h. */
senvora_emu_board* senvora_emu_add_board_access(senvora_emu_bus_* emu, const senvora_emu_board_config* cfg, int allowed)
{
    if (!emu || !cfg)
        return nullptr;
    // Checked before anything is built, so a refusal leaves the bus unchanged. The negated fps
    // test also refuses NaN, for which every comparison is false, while an fps of 0 passes. A
    // busnum of 0 passes too and is replaced by a default below.
    if ((cfg->speed != 5000 && cfg->speed != 480) || cfg->width == 0 || cfg->height == 0 ||
        cfg->pixel_bytes == 0 || cfg->pixel_bytes > 2 || cfg->sensor_count > SENVORA_EMU_MAX_SENSORS ||
        cfg->busnum > 255 || cfg->source > SENVORA_EMU_SOURCE_CALLER || !(cfg->fps >= 0))
        return nullptr;
    std::lock_guard<std::mutex> lock(emu->mu);
    auto board = std::make_unique<Board>(*cfg);
    // Taken now because the move into the bus empties the unique_ptr. The handle needs this typed
    // pointer to reach the Board's own methods.
    Board* raw = board.get();
    DeviceSpec spec;
    spec.descriptors = board_descriptors(cfg->vid, cfg->pid, cfg->bcd_device, cfg->bcd_usb, cfg->speed);
    spec.speed = cfg->speed;
    // A configured number is at most 255 here, so the cast keeps it. With 0, speed 5000 goes to
    // bus 2 and speed 480 to bus 1.
    spec.busnum = uint8_t(cfg->busnum ? cfg->busnum : (cfg->speed >= 5000 ? 2 : 1));
    spec.vid = cfg->vid;
    spec.pid = cfg->pid;
    spec.bcd_device = cfg->bcd_device;
    spec.refused = allowed == 0;
    UsbDevice* dev = emu->bus->add(spec, std::move(board));
    if (!dev)
        return nullptr;
    // Each handle is its own heap object, so the pointer given to the caller stays valid when the
    // vector grows and moves its elements.
    auto b = std::make_unique<senvora_emu_board>();
    b->board = raw;
    b->dev = dev;
    emu->boards.push_back(std::move(b));
    return emu->boards.back().get();
}

/* Adds a board that replays a recording; see senvora_emu.h. */
int senvora_emu_add_replay(senvora_emu_bus_* emu, const char* path, int timed, char* error, size_t error_len)
{
    std::string why;
    std::unique_ptr<ReplayBoard> r;
    // The recording is read before the bus's mutex is taken, so a long file does not hold up other
    // additions. If loading fails, r stays null and why carries the loader's reason to the end of
    // the function.
    if (!emu || !path)
        why = "no bus or no recording given";
    else
        r = ReplayBoard::load(path, timed != 0, &why);
    if (r) {
        std::lock_guard<std::mutex> lock(emu->mu);
        // This reference points into the replay board, so everything needed from it is copied into
        // spec before r is moved away.
        const RecordedDevice& d = r->device();
        DeviceSpec spec;
        spec.descriptors = d.descriptors;
        spec.speed = d.speed;
        spec.busnum = uint8_t(d.speed >= 5000 ? 2 : 1);
        spec.vid = d.vid;
        spec.pid = d.pid;
        spec.bcd_device = d.bcd_device;
        if (emu->bus->add(spec, std::move(r)))
            return 0;
        why = "the replaying board cannot be added to the bus";
    }
    // Reached only on failure; after a success the caller's buffer is untouched. A reason longer
    // than the buffer is cut and still terminated.
    if (error && error_len)
        snprintf(error, error_len, "%s", why.c_str());
    return -1;
}

/* Adds a plain device. Returns 0, or -1. */
int senvora_emu_add_device(senvora_emu_bus_* emu, uint16_t vid, uint16_t pid, uint32_t speed)
{
    if (!emu || (speed != 5000 && speed != 480))
        return -1;
    std::lock_guard<std::mutex> lock(emu->mu);
    DeviceSpec spec;
    // The USB version follows the speed: 3.0 for 5000 and 2.0 for 480.
    spec.descriptors = board_descriptors(vid, pid, 0x0100, speed >= 5000 ? 0x0300 : 0x0200, speed);
    spec.speed = speed;
    spec.busnum = uint8_t(speed >= 5000 ? 2 : 1);
    spec.vid = vid;
    spec.pid = pid;
    spec.bcd_device = 0x0100;
    return emu->bus->add(spec, std::make_unique<PlainDevice>()) ? 0 : -1;
}

// Either output may be null when the caller wants just the other number.
int senvora_emu_board_address(senvora_emu_board* board, uint8_t* busnum, uint8_t* devnum)
{
    if (busnum)
        *busnum = board->dev->busnum();
    if (devnum)
        *devnum = board->dev->devnum();
    return 0;
}

// The handle outlives the unplugging, and replug depends on that to read the old board's
// configuration.
int senvora_emu_board_unplug(senvora_emu_board* board) { return board->dev->unplug() ? 0 : -1; }

/* Plugs an unplugged board in again as a new board with its configuration;
 * see senvora_emu.h. */
senvora_emu_board* senvora_emu_board_replug(senvora_emu_bus_* emu, senvora_emu_board* board)
{
    if (!emu || !board)
        return nullptr;
    senvora_emu_board_config cfg;
    {
        // The unplugged check and the copy of the configuration share one lock. It is released
        // before the new board is added, so the device mutex and the bus's mutex are not held
        // together here.
        std::lock_guard<std::mutex> lock(board->dev->mutex());
        if (!board->dev->unplugged_locked())
            return nullptr;
        cfg = board->board->config();
    }
    // The result is a new handle, with access allowed whatever was set on the old one. The old
    // handle keeps referring to the unplugged board.
    return senvora_emu_add_board(emu, &cfg);
}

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
        // The count came from an earlier, separate lock and the log may have been cleared since,
        // so the index is checked again here.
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
        // Looking up with find leaves the map as it was; a register with no entry reads as 0
        // without gaining one.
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
        // Stores straight into the register map, creating the entry if needed, under the same key
        // that the read uses.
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
    // The range may end exactly at the end of the user data. A null buf is accepted only with a
    // len of 0.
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
    // Runs after a refused change as well; r already holds the answer for the caller.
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
    // An empty frame may come with a null pointer; the board then decides whether to take it.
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
    // One lock covers the unplugged check, the trigger and the refresh, so the device cannot
    // change state between them. The refresh is called directly because the helper would lock the
    // same mutex again.
    std::lock_guard<std::mutex> lock(board->dev->mutex());
    if (board->dev->unplugged_locked())
        return -1;
    board->board->trigger();
    board->dev->refresh_locked();
    return 0;
}

int senvora_emu_board_stall_control(senvora_emu_board* board, uint32_t count, int32_t bRequest)
{
    // No refresh follows here or in the hold and short variants, since they concern control
    // requests and not bulk data.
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
    // A bulk fault can change what happens to transfers already waiting, so the device is looked
    // at again at once.
    refresh(board);
    return r;
}

int senvora_emu_board_stream_fault(senvora_emu_board* board, uint32_t kind, uint64_t from_frame, uint32_t count,
                                   uint32_t param)
{
    return with_board(board, [&](Board& b) { return b.stream_fault(kind, from_frame, count, param) ? 0 : -1; });
}

}  // extern "C"
