// Host time, board clock synchronisation and marker-frame timestamps.
#include <ctime>

#include "GjUsbCameraLib.h"
#include "frame_format.h"

namespace {
constexpr int64_t kTicksPerSecond = 10000000;          // 100 ns units
constexpr int64_t kEpoch1601To1970 = 116444736000000000;  // in 100 ns units
constexpr Uint8 kReadBoardClock = 0xB0;
constexpr Uint8 kWriteBoardClock = 0xB1;
constexpr Uint32 kClockOutSize = 24;  // UTC_PARA_OUT on the wire
constexpr Uint32 kClockInSize = 16;   // UTC_PARA_IN on the wire
constexpr Uint32 kQualifyingCpldDate = 21605;

uint64_t load_le64(const Uint8* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

void store_le64(Uint8* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<Uint8>(v >> (8 * i));
}
}  // namespace

// Host time from the real-time clock in 100 ns units since 1970-01-01 UTC;
// -1 when the clock cannot be read. Any thread.
int64_t gettimestamp() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    return static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

// Stores the host time in 100 ns units since 1601-01-01 UTC into
// *filetime_int64 (the epoch offset alone when the clock cannot be read).
// Any thread.
void func_Filetime(int64_t* filetime_int64) {
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_REALTIME, &ts);
    *filetime_int64 = static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100 +
                      kEpoch1601To1970;
}

// Ties the board clock to host time: unless flag forces it, does nothing when
// the last synchronisation is at most one second old. Otherwise reads the
// board counter (request 0xB0, 24 bytes) and sends it back paired with the
// host time since 1601 (request 0xB1, 16 bytes, little-endian). When the read
// fails the write is skipped for that round, so the board is never sent a
// counter nothing read. Request results are not reported. Runs on the thread
// calling open or capture.
void GjUsbCameraLib::syncTimer(bool flag) {
    int64_t now = gettimestamp();
    if (now - last_sync_time <= kTicksPerSecond && !flag) return;
    last_sync_time = now;

    Uint8 out[kClockOutSize] = {};
    Uint32 n = 0;
    if (SendVRCommand(kReadBoardClock, 0x80, 0, 0, kClockOutSize, out, &n) != USB_CAMERA_NO_ERROR)
        return;
    int64_t hostTime = 0;
    func_Filetime(&hostTime);
    Uint8 in[kClockInSize];
    store_le64(in, load_le64(out));  // s64C0 as read
    store_le64(in + 8, static_cast<uint64_t>(hostTime));
    SendVRCommand(kWriteBoardClock, 0x00, 0, 0, kClockInSize, in, &n);
}

// Whether a board's marker frames carry its own time: firmware 3.20 or a
// later 3.x and a CPLD dated after 21-06-05. Any thread.
bool board_clock_qualifies(const device_info_t& info) {
    const cpld_info_t& c = info.cpld_info;
    return firmware_is_3_20_or_later(info.usb_info.usb_fw_version) &&
           c.year * 1000 + c.mouth * 100 + c.day > kQualifyingCpldDate;
}

// Sets u64Time of the slot being filled from a marker packet: the board time
// in bytes 16..23 (marker_board_time) on boards whose clock qualifies
// (board_clock_qualifies), else 0. pu8TmpData holds at least 24 bytes. The
// assemblers take the same time through the stream state. Producer side of
// the queue (the capture thread).
void GjUsbCameraLib::AssignTimeStamp(Uint8* pu8TmpData) {
    Uint32 slot = m_u32WriteIndex.load(std::memory_order_relaxed);
    if (slot >= SENVORA_FIFO_SLOTS) return;
    m_pu8VideoDataFifo[slot].u64Time = board_clock_qualifies(device_info) ? marker_board_time(pu8TmpData) : 0;
}
