// Faults of the board and the bus, through the public C interface, on
// emulated boards: what the caller sees for each, and that nothing beyond the
// frame concerned is lost. Every row streams pattern frames (each carries its
// number in its first 4 bytes), injects one fault, and classifies every
// delivered frame as intact (byte-exact against the board's pattern) or
// damaged. The rows are the fault table of docs/reliability.md.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "capture_emu.h"
#include "senvora_emu.h"

namespace {

using capture_emu::Clock;
using capture_emu::ms_since;

constexpr uint32_t kW = 320, kH = 240;  // 76800-byte RAW frames
constexpr uint32_t kFrameBytes = kW * kH;

// What a stretch of capture calls delivered.
struct Seen {
    std::map<Uint32, int> statuses;        // capture results above 255, with counts
    std::set<uint32_t> intact;             // pattern frames delivered byte-exact
    std::map<uint32_t, uint32_t> damaged;  // number in the first bytes -> size
    int frames = 0;                        // frames taken from the queue
    bool stopped = false;                  // capture refused (USB_CAMERA_USB_TASK_ERROR)

    uint32_t highest() const {
        uint32_t h = 0;
        for (uint32_t n : intact) h = n > h ? n : h;
        for (const auto& d : damaged) h = d.first > h ? d.first : h;
        return h;
    }
    std::string summary() const {
        std::string s = "statuses:";
        for (const auto& st : statuses) s += " " + std::to_string(st.first) + "x" + std::to_string(st.second);
        s += "; damaged:";
        for (const auto& d : damaged) s += " #" + std::to_string(d.first) + "(" + std::to_string(d.second) + "B)";
        s += "; intact:";
        // Runs of consecutive numbers as a-b.
        for (auto it = intact.begin(); it != intact.end();) {
            const uint32_t first = *it;
            uint32_t last = first;
            for (++it; it != intact.end() && *it == last + 1; ++it) last = *it;
            s += " " + std::to_string(first) + (last != first ? "-" + std::to_string(last) : "");
        }
        return s;
    }
};

// SENVORA_FAULTS_TRACE=1 prints every capture result of the rows.
bool trace() {
    static const bool on = std::getenv("SENVORA_FAULTS_TRACE") != nullptr;
    return on;
}

class Faults : public capture_emu::Camera {
protected:

    senvora_emu_board* add(const char* preset, format_mode fmt = FORMAT_MODE_RAW,
                           uint32_t source = SENVORA_EMU_SOURCE_PATTERN, double fps = 0) {
        senvora_emu_board_config bc;
        EXPECT_EQ(senvora_emu_board_config_init(&bc, preset), 0);
        bc.width = kW;
        bc.height = kH;
        bc.format = fmt;
        bc.source = source;
        bc.fps = fps;
        senvora_emu_board* b = senvora_emu_add_board(emu, &bc);
        EXPECT_NE(b, nullptr);
        return b;
    }

    static SenvoraCfg camera_cfg(format_mode fmt = FORMAT_MODE_RAW) {
        SenvoraCfg c{};
        c.u32CameraType = 9;
        c.u32Width = kW;
        c.u32Height = kH;
        c.u8PixelBytes = 1;
        c.u8PixelBits = 8;
        c.u32I2cAddr = 0x36;
        c.emI2cMode = I2C_MODE_16_16;
        c.emImageFmtMode = fmt;
        return c;
    }

    void open(const char* preset, format_mode fmt = FORMAT_MODE_RAW,
              uint32_t source = SENVORA_EMU_SOURCE_PATTERN, double fps = 0) {
        board = add(preset, fmt, source, fps);
        ASSERT_NE(board, nullptr);
        cfg = camera_cfg(fmt);
        ASSERT_EQ(Senvora_open(cam, &cfg, 0), 0u);
    }

    std::vector<uint8_t> expected(uint64_t n) {
        std::vector<uint8_t> v(senvora_emu_board_expected_frame(board, n, nullptr, 0));
        senvora_emu_board_expected_frame(board, n, v.data(), v.size());
        return v;
    }

    // Takes every queued frame, classifies it and releases it.
    void drain(Seen& s) {
        const SenvoraOutData* f = nullptr;
        while (Senvora_readImage(cam, f) == 0) {
            s.frames++;
            const Uint32 size = f->stImagePara.u32Size;
            uint32_t n = 0xFFFFFFFF;
            if (size >= 4) {
                const uint8_t* d = f->pu8ImageData;
                n = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
            }
            const std::vector<uint8_t> want = n != 0xFFFFFFFF ? expected(n) : std::vector<uint8_t>();
            if (!want.empty() && size == want.size() && std::memcmp(f->pu8ImageData, want.data(), size) == 0)
                s.intact.insert(n);
            else
                s.damaged[n] = size;
            ASSERT_EQ(Senvora_del(cam), 0u);
        }
    }

    // Pumps capture until pattern frame `last` (or a later one) has come out,
    // the stream stops, or the limits run out.
    Seen run_until(uint32_t last, Seen s = Seen(), int maxCalls = 400, long long maxMs = 20000) {
        const auto start = Clock::now();
        for (int calls = 0; calls < maxCalls && ms_since(start) < maxMs; calls++) {
            const Uint32 r = Senvora_captureImage(cam);
            if (r > 255) s.statuses[r]++;
            const size_t before = s.intact.size() + s.damaged.size();
            drain(s);
            if (trace())
                std::printf("capture %u: %zu frames taken, highest %u\n", r,
                            s.intact.size() + s.damaged.size() - before, s.highest());
            if (r == USB_CAMERA_USB_TASK_ERROR) {
                s.stopped = true;
                break;
            }
            if (s.frames && s.highest() >= last) break;
        }
        return s;
    }
};

// ---- stream content faults, frame-indexed ----

enum class Fate { Intact, Dropped, Damaged, Delivered };

struct StreamRow {
    const char* name;
    const char* preset;
    uint32_t fault;       // SENVORA_EMU_STREAM_*
    uint32_t param;
    bool force;
    Uint32 status;        // a status the caller must see (0: none at all)
    Fate fate;            // what becomes of frame kFault
    bool nextLost;        // frame kFault + 1 is taken down with it
    bool message;         // the drop is announced on standard output
};

constexpr uint32_t kFault = 3;   // the faulted frame
constexpr uint32_t kAfter = 4;   // intact frames wanted after it

class StreamFaults : public Faults, public ::testing::WithParamInterface<StreamRow> {};

TEST_P(StreamFaults, OnlyTheFaultedFrameIsAffected) {
    const StreamRow& row = GetParam();
    open(row.preset);
    if (row.force) Senvora_enableForceRead(cam);
    ASSERT_EQ(senvora_emu_board_stream_fault(board, row.fault, kFault, 1, row.param), 0);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    testing::internal::CaptureStdout();
    const Seen s = run_until(kFault + kAfter + 1);
    const std::string out = testing::internal::GetCapturedStdout();
    Senvora_endCaptureImage(cam);
    std::printf("[row %s] %s\n", row.name, s.summary().c_str());

    EXPECT_FALSE(s.stopped);
    if (row.status) {
        EXPECT_GE(s.statuses.count(row.status), 1u) << s.summary();
        EXPECT_EQ(s.statuses.size(), 1u) << "only the fault's status: " << s.summary();
    } else {
        EXPECT_TRUE(s.statuses.empty()) << s.summary();
    }
    // Frames before and after are delivered intact.
    const uint32_t resume = kFault + (row.nextLost ? 2 : 1);
    for (uint32_t n = 0; n < kFault; n++) EXPECT_EQ(s.intact.count(n), 1u) << "frame " << n << ": " << s.summary();
    for (uint32_t n = resume; n <= kFault + kAfter; n++)
        EXPECT_EQ(s.intact.count(n), 1u) << "frame " << n << ": " << s.summary();
    switch (row.fate) {
    case Fate::Intact: EXPECT_EQ(s.intact.count(kFault), 1u) << s.summary(); break;
    case Fate::Dropped:
        EXPECT_EQ(s.intact.count(kFault) + s.damaged.count(kFault), 0u) << s.summary();
        break;
    case Fate::Damaged: EXPECT_EQ(s.damaged.count(kFault), 1u) << s.summary(); break;
    case Fate::Delivered:
        EXPECT_EQ(s.intact.count(kFault) + s.damaged.count(kFault), 1u) << s.summary();
        break;
    }
    // Nothing but the faulted frame (and its neighbour where it takes that
    // down) is damaged.
    for (const auto& d : s.damaged)
        EXPECT_TRUE(d.first == kFault || (row.nextLost && d.first == kFault + 1)) << s.summary();
    // A frame dropped for its length is announced on standard output.
    EXPECT_EQ(out.find("USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:") != std::string::npos, row.message) << out;
}

constexpr Uint32 kLen = USB_CAMERA_DATA_LEN_ERROR;
constexpr Uint32 kIndex = USB_CAMERA_FRAME_INDEX_ERROR;

INSTANTIATE_TEST_SUITE_P(
    Table, StreamFaults,
    ::testing::Values(
        StreamRow{"usb2_counter_gap", "usb2", SENVORA_EMU_STREAM_COUNTER_GAP, 2, false, kIndex, Fate::Intact, false, false},
        StreamRow{"usb3m_counter_gap", "usb3m", SENVORA_EMU_STREAM_COUNTER_GAP, 1, false, kIndex, Fate::Intact, false, false},
        StreamRow{"usb2_truncated", "usb2", SENVORA_EMU_STREAM_TRUNCATE, 100, false, kLen, Fate::Dropped, false, true},
        StreamRow{"usb2_truncated_forced", "usb2", SENVORA_EMU_STREAM_TRUNCATE, 100, true, kLen, Fate::Damaged, false, false},
        StreamRow{"usb3_truncated", "usb3", SENVORA_EMU_STREAM_TRUNCATE, 100, false, kLen, Fate::Dropped, false, true},
        StreamRow{"usb3_truncated_forced", "usb3", SENVORA_EMU_STREAM_TRUNCATE, 100, true, kLen, Fate::Damaged, false, false},
        StreamRow{"usb2_oversized", "usb2", SENVORA_EMU_STREAM_OVERSIZE, 100, false, kLen, Fate::Dropped, false, true},
        // Cut to the slot buffer, which here is exactly one frame long.
        StreamRow{"usb2_oversized_forced", "usb2", SENVORA_EMU_STREAM_OVERSIZE, 100, true, kLen, Fate::Delivered, false, false},
        StreamRow{"usb3_oversized", "usb3", SENVORA_EMU_STREAM_OVERSIZE, 100, false, kLen, Fate::Dropped, false, true},
        StreamRow{"usb3_oversized_forced", "usb3", SENVORA_EMU_STREAM_OVERSIZE, 100, true, kLen, Fate::Damaged, false, false},
        // The marker is not found, so the next frame's marker closes both.
        StreamRow{"usb2_misframed_marker", "usb2", SENVORA_EMU_STREAM_MISFRAME, 100, false, kLen, Fate::Dropped, true, true},
        // Forced: the two frames are delivered as one, cut to the slot buffer
        // (so it holds exactly the first of them).
        StreamRow{"usb2_misframed_marker_forced", "usb2", SENVORA_EMU_STREAM_MISFRAME, 100, true, kLen, Fate::Delivered, true, false},
        // No end-of-frame bit: the next frame's new id ends the partial one.
        StreamRow{"usb3_misframed_no_end", "usb3", SENVORA_EMU_STREAM_MISFRAME, 0, false, kLen, Fate::Dropped, false, false},
        StreamRow{"usb3_misframed_no_end_forced", "usb3", SENVORA_EMU_STREAM_MISFRAME, 0, true, kLen, Fate::Delivered, false, false},
        StreamRow{"usb3_frame_id_not_toggled", "usb3", SENVORA_EMU_STREAM_NO_TOGGLE, 0, false, 0, Fate::Intact, false, false},
        StreamRow{"usb2_zero_length_packet", "usb2", SENVORA_EMU_STREAM_ZERO_LENGTH, 0, false, 0, Fate::Intact, false, false},
        StreamRow{"usb3_zero_length_packet", "usb3", SENVORA_EMU_STREAM_ZERO_LENGTH, 0, false, 0, Fate::Intact, false, false},
        StreamRow{"usb2_short_transfer", "usb2", SENVORA_EMU_STREAM_SHORT_TRANSFER, 0, false, 0, Fate::Intact, false, false},
        StreamRow{"usb3_short_packet_mid_frame", "usb3", SENVORA_EMU_STREAM_SHORT_TRANSFER, 1, false, 0, Fate::Intact,
                  false, false}),
    [](const ::testing::TestParamInfo<StreamRow>& info) { return std::string(info.param.name); });

// ---- bulk transport faults, injected while streaming ----

struct BulkRow {
    const char* name;
    const char* preset;
    uint32_t fault;       // SENVORA_EMU_BULK_*
    uint32_t count;
    uint32_t param;
    Uint32 status;        // a status the caller must see (0: none at all)
    int maxLost;          // frames that may be lost around the fault; -1: any
                          // number (the stream does not recover)
};

constexpr uint32_t kAhead = 80;

class BulkFaults : public Faults, public ::testing::WithParamInterface<BulkRow> {};

TEST_P(BulkFaults, StreamingContinuesIntact) {
    const BulkRow& row = GetParam();
    open(row.preset);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    Seen s = run_until(1);
    ASSERT_EQ(s.intact.count(0) + s.intact.count(1), 2u) << s.summary();
    const uint32_t from = s.highest() + 1;
    ASSERT_EQ(senvora_emu_board_bulk_fault(board, row.fault, row.count, row.param), 0);
    testing::internal::CaptureStdout();
    // The board fills the 32 queued transfers (4 MiB, some 55 frames) ahead
    // of the host, so the fault reaches the host that much later.
    s = run_until(from + kAhead, s, 1000, 40000);
    testing::internal::GetCapturedStdout();
    Senvora_endCaptureImage(cam);
    std::printf("[row %s] %s\n", row.name, s.summary().c_str());

    EXPECT_FALSE(s.stopped);
    if (row.status) {
        EXPECT_GE(s.statuses.count(row.status), 1u) << s.summary();
    } else {
        EXPECT_TRUE(s.statuses.empty()) << s.summary();
    }
    // Every frame is intact except at most maxLost around the fault, and the
    // last frames are intact again.
    EXPECT_TRUE(s.damaged.empty()) << s.summary();
    for (uint32_t n = 0; n < from; n++) EXPECT_EQ(s.intact.count(n), 1u) << s.summary();
    if (row.maxLost < 0) return;
    int lost = 0;
    for (uint32_t n = 0; n <= from + kAhead; n++) lost += s.intact.count(n) ? 0 : 1;
    EXPECT_LE(lost, row.maxLost) << s.summary();
    for (uint32_t n = from + kAhead - 2; n <= from + kAhead; n++) EXPECT_EQ(s.intact.count(n), 1u) << s.summary();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BulkFaults,
    ::testing::Values(
        BulkRow{"usb2_zero_length_transfers", "usb2", SENVORA_EMU_BULK_ZERO_LENGTH, 5, 0, 0, 0},
        BulkRow{"usb3_zero_length_transfers", "usb3", SENVORA_EMU_BULK_ZERO_LENGTH, 5, 0, 0, 0},
        BulkRow{"usb2_short_transfer_packet_aligned", "usb2", SENVORA_EMU_BULK_SHORT, 3, 1024, 0, 0},
        // A transfer ending 100 bytes into a packet shifts every later marker
        // off the packet grid of the buffers: the marker stream does not
        // resynchronise, and every later frame fails its length test. No
        // damaged frame is ever delivered, and the stream keeps running.
        BulkRow{"usb2_short_transfer_unaligned", "usb2", SENVORA_EMU_BULK_SHORT, 1, 100, kLen, -1},
        BulkRow{"usb3_short_transfer", "usb3", SENVORA_EMU_BULK_SHORT, 1, 100, kLen, 1},
        // Holding the stream past the 5 s transfer timeout: every queued
        // transfer times out once, is reported once and resubmitted; the hold
        // starts between frames, so no frame is lost. It lasts 3 s past the
        // timeout, so that a capture thread a loaded machine runs late still
        // finds the timeout before the hold's end.
        BulkRow{"usb2_timeout", "usb2", SENVORA_EMU_BULK_HOLD, 1, 8000, USB_CAMERA_USB_TIMEOUT_ERROR, 0}),
    [](const ::testing::TestParamInfo<BulkRow>& info) { return std::string(info.param.name); });

// ---- faults that stop the stream ----

// A stalled bulk endpoint stops the stream: every frame up to the stall is
// delivered intact, capture is then refused until end + begin, and
// streaming resumes with intact frames. Only the frame the stall cut short
// is lost.
TEST_F(Faults, StallStopsTheStreamUntilRestart) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        open(preset);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        Seen s = run_until(1);
        ASSERT_EQ(senvora_emu_board_bulk_fault(board, SENVORA_EMU_BULK_STALL, 1, 0), 0);
        s = run_until(100000, s, 1000, 20000);
        ASSERT_TRUE(s.stopped) << s.summary();
        EXPECT_TRUE(s.statuses.size() == 1 && s.statuses.count(USB_CAMERA_USB_TASK_ERROR)) << s.summary();
        EXPECT_TRUE(s.damaged.empty()) << s.summary();
        const uint32_t last = s.highest();
        EXPECT_EQ(s.intact.size(), last + 1u) << "a frame before the stall is missing: " << s.summary();
        EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));
        EXPECT_EQ(Senvora_beginCaptureImage(cam), 0u);  // still counts as started
        EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));

        EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        testing::internal::CaptureStdout();
        Seen after = run_until(0);
        after = run_until(after.highest() + 5, after);
        testing::internal::GetCapturedStdout();
        std::printf("[row %s_stall] up to the stall: frames 0..%u intact; after the restart: %s\n", preset, last,
                    after.summary().c_str());
        EXPECT_FALSE(after.stopped);
        EXPECT_TRUE(after.statuses.empty()) << after.summary();
        EXPECT_TRUE(after.damaged.empty()) << after.summary();
        // Frames still in flight when end + begin restart the stream go with
        // the cancelled transfers (those that completed before the stall were
        // decoded above); from the restart on none is lost.
        ASSERT_FALSE(after.intact.empty());
        const uint32_t first = *after.intact.begin();
        EXPECT_GT(first, last);
        EXPECT_GE(after.intact.size(), 6u) << after.summary();
        EXPECT_EQ(after.intact.size(), after.highest() - first + 1) << after.summary();
        fresh_bus();
    }
}

// Unplugging the board during capture: the waiting capture reports the
// disconnect, later ones the stopped stream, the frames already queued stay
// readable and intact, and stopping and closing neither hang nor fail.
TEST_F(Faults, UnplugDuringCaptureKeepsQueuedFrames) {
    open("usb2", FORMAT_MODE_RAW, SENVORA_EMU_SOURCE_PATTERN, 20);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    while (Senvora_availableImage(cam) < 2) ASSERT_LE(Senvora_captureImage(cam), 255u);
    std::thread unplug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        senvora_emu_board_unplug(board);
    });
    const auto start = Clock::now();
    Uint32 r = 0;
    while (r <= 255 && ms_since(start) < 5000) {
        r = Senvora_captureImage(cam);
        if (Senvora_availableImage(cam) == 5) Senvora_del(cam);
    }
    unplug.join();
    EXPECT_EQ(r, Uint32(USB_CAMERA_DEVICE_GONE_ERROR));
    EXPECT_LT(ms_since(start), 3000);
    Seen s;
    drain(s);
    EXPECT_GE(s.intact.size(), 2u) << s.summary();
    EXPECT_TRUE(s.damaged.empty()) << s.summary();
    const auto stop = Clock::now();
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
    EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));
    Uint32 v = 0;
    EXPECT_NE(Senvora_readSensorReg(cam, 0x3000, &v), 0u);
    EXPECT_EQ(Senvora_close(cam), 0u);
    cam = nullptr;
    EXPECT_LT(ms_since(stop), 3000);
}

// Unplugging the board while vendor requests run on it: the request in
// flight and every later one fail with a status, nothing hangs, and close
// still releases the camera.
TEST_F(Faults, UnplugDuringVendorRequests) {
    open("usb2");
    std::thread unplug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        senvora_emu_board_unplug(board);
    });
    const auto start = Clock::now();
    int ok = 0, failed = 0;
    for (int i = 0; i < 100000 && failed < 20 && ms_since(start) < 5000; i++) {
        const Uint32 r = Senvora_writeSensorReg(cam, 0x3000 + (i & 0xFF), i & 0xFFFF);
        if (r == 0) {
            EXPECT_EQ(failed, 0) << "a request succeeded after one failed";
            ok++;
        } else {
            EXPECT_GT(r, 255u);
            failed++;
        }
    }
    unplug.join();
    EXPECT_GT(ok, 0);
    EXPECT_EQ(failed, 20);
    Uint8 data[16] = {};
    EXPECT_NE(Senvora_readUserData(cam, 0, 16, data), 0u);
    EXPECT_EQ(Senvora_beginCaptureImage(cam), Uint32(USB_CAMERA_DEVICE_GONE_ERROR));
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
    EXPECT_EQ(Senvora_close(cam), 0u);
    cam = nullptr;
}

// Unplugging the board at points throughout open: open either succeeds (the
// board went after it) or reports a status; the camera always closes, and
// a board plugged in afterwards opens normally. The points are counted in
// the vendor requests open has sent, so each row lands in the same place
// on a fast or a slow machine. None falls inside libusb_init itself: a
// board that leaves while libusb enumerates is lost by libusb together with
// its device record, which the leak checker reports against libusb.
TEST_F(Faults, UnplugDuringOpen) {
    // How many requests an undisturbed open sends.
    board = add("usb2");
    cfg = camera_cfg();
    ASSERT_EQ(Senvora_open(cam, &cfg, 0), 0u);
    const size_t total = senvora_emu_board_log_count(board);
    ASSERT_GT(total, 4u);
    Senvora_close(cam);
    cam = nullptr;
    senvora_emu_board_unplug(board);

    // Gone before open starts: nothing to open.
    board = add("usb2");
    senvora_emu_board_unplug(board);
    SenvoraHandle gone = nullptr;
    EXPECT_EQ(Senvora_open(gone, &cfg, 0), Uint32(USB_CAMERA_USB_CREATE_ERROR));
    Senvora_close(gone);

    for (size_t after : {size_t(1), size_t(2), total / 4, total / 2, total - 1, total}) {
        SCOPED_TRACE(after);
        senvora_emu_board* b = add("usb2");
        ASSERT_NE(b, nullptr);
        std::atomic<bool> done{false};
        std::thread unplug([b, after, &done] {
            while (senvora_emu_board_log_count(b) < after && !done.load())
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            senvora_emu_board_unplug(b);
        });
        SenvoraHandle h = nullptr;
        const Uint32 r = Senvora_open(h, &cfg, 0);
        done = true;
        unplug.join();
        EXPECT_TRUE(r == 0 || r > 255) << r;
        EXPECT_NE(Senvora_writeSensorReg(h, 0x3000, 1), 0u);
        EXPECT_EQ(Senvora_close(h), 0u);
        std::printf("[row unplug_after_%zu_of_%zu_requests] open returned %u\n", after, total, r);
    }
    board = add("usb2");
    ASSERT_EQ(Senvora_open(cam, &cfg, 0), 0u);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    const Seen s = run_until(2);
    EXPECT_GE(s.intact.size(), 3u) << s.summary();
}

// Stalled control requests: the request reports a command error, the next
// one works; a stall during open fails open with a status, and the camera
// still closes.
TEST_F(Faults, StalledControlRequests) {
    open("usb2");
    ASSERT_EQ(senvora_emu_board_stall_control(board, 1, -1), 0);
    EXPECT_EQ(Senvora_writeSensorReg(cam, 0x3000, 5), Uint32(USB_CAMERA_VR_COMMAND_ERROR));
    EXPECT_EQ(Senvora_writeSensorReg(cam, 0x3000, 6), 0u);
    Uint32 v = 0;
    EXPECT_EQ(Senvora_readSensorReg(cam, 0x3000, &v), 0u);
    EXPECT_EQ(v, 6u);
    // During capture: the stream is not disturbed by a failing register write.
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    Seen s = run_until(1);
    senvora_emu_board_stall_control(board, 3, -1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Senvora_writeSensorReg(cam, 0x3000, 7), Uint32(USB_CAMERA_VR_COMMAND_ERROR));
    s = run_until(s.highest() + 3, s);
    EXPECT_TRUE(s.statuses.empty()) << s.summary();
    EXPECT_TRUE(s.damaged.empty()) << s.summary();
    Senvora_endCaptureImage(cam);
    Senvora_close(cam);
    cam = nullptr;

    // Every control request of open stalls.
    senvora_emu_board_stall_control(board, 1000, -1);
    SenvoraHandle h = nullptr;
    const Uint32 r = Senvora_open(h, &cfg, 0);
    std::printf("[row open_with_stalled_requests] open returned %u\n", r);
    EXPECT_TRUE(r == 0 || r > 255);
    EXPECT_EQ(Senvora_close(h), 0u);
    senvora_emu_board_stall_control(board, 0, -1);
}

// JPEG frames without their start or end marker.
struct JpegRow {
    const char* name;
    const char* preset;
    uint32_t fault;
    Uint32 status;      // what the faulted frame gives (0: no status)
    bool sizeZero;      // it is delivered with size 0
};

class JpegFaults : public Faults, public ::testing::WithParamInterface<JpegRow> {};

TEST_P(JpegFaults, OtherFramesStayValid) {
    const JpegRow& row = GetParam();
    open(row.preset, FORMAT_MODE_JPG, SENVORA_EMU_SOURCE_JPEG);
    ASSERT_EQ(senvora_emu_board_stream_fault(board, row.fault, kFault, 1, 0), 0);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    // JPEG frames carry no number; count the valid ones and the bad ones in
    // order.
    std::string order;
    std::map<Uint32, int> statuses;
    for (int calls = 0; calls < 200 && order.size() < 9; calls++) {
        const Uint32 r = Senvora_captureImage(cam);
        ASSERT_NE(r, Uint32(USB_CAMERA_USB_TASK_ERROR));
        if (r > 255) {
            statuses[r]++;
            order += 'e';
        }
        const SenvoraOutData* f = nullptr;
        while (Senvora_readImage(cam, f) == 0) {
            const Uint32 n = f->stImagePara.u32Size;
            const uint8_t* d = f->pu8ImageData;
            const bool valid = n >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[n - 2] == 0xFF && d[n - 1] == 0xD9;
            order += valid ? 'v' : n == 0 ? '0' : 'x';
            Senvora_del(cam);
        }
    }
    Senvora_endCaptureImage(cam);
    std::string st;
    for (const auto& e : statuses) st += " " + std::to_string(e.first) + "x" + std::to_string(e.second);
    std::printf("[row %s] frames in order (v valid, 0 size 0, x invalid, e status): %s; statuses:%s\n", row.name,
                order.c_str(), st.c_str());
    // The first frames are valid, the faulted one is reported, and valid
    // frames follow.
    EXPECT_EQ(order.substr(0, kFault), std::string(kFault, 'v')) << order;
    EXPECT_EQ(order.find('x'), std::string::npos) << order;
    if (row.sizeZero) {
        EXPECT_NE(order.find('0'), std::string::npos) << order;
    }
    if (row.status) {
        EXPECT_GE(statuses[row.status], 1) << order;
    } else {
        EXPECT_TRUE(statuses.empty()) << order;
    }
    EXPECT_GE(order.size() - order.find_last_not_of('v') - 1, 3u) << order;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JpegFaults,
    ::testing::Values(JpegRow{"usb2_jpeg_without_start", "usb2", SENVORA_EMU_STREAM_JPEG_NO_SOI, 0, true},
                      JpegRow{"usb2_jpeg_without_end", "usb2", SENVORA_EMU_STREAM_JPEG_NO_EOI, 0, true},
                      JpegRow{"usb3_jpeg_without_start", "usb3", SENVORA_EMU_STREAM_JPEG_NO_SOI,
                              USB_CAMERA_DATA_LACK_ERROR, false},
                      JpegRow{"usb3_jpeg_without_end", "usb3", SENVORA_EMU_STREAM_JPEG_NO_EOI,
                              USB_CAMERA_DATA_LACK_ERROR, false}),
    [](const ::testing::TestParamInfo<JpegRow>& info) { return std::string(info.param.name); });

}  // namespace

