// Soak: long streaming from three emulated boards (a USB 2 marker board, a
// USB 3 header board and the marker-framed USB 3 model) with randomly
// injected faults and random stops, restarts and reconfigurations, within
// the threading rules (per camera one thread pumps capture while another
// reads, checks and releases frames and sends register requests; stop,
// start and reconfiguration run with the pump stopped).
//
// Every frame is accounted for: a delivered frame must match its board's
// pattern byte for byte; a frame number skipped between two deliveries must
// be explained by what the caller was told in between (a status from
// capture, a capture call that finished more frames than the queue had room
// for, or a stop, restart or reconfiguration the soak itself did). The live
// heap (library, emulator and the soak's own bookkeeping) must stay flat.
//
//   soak_test [seconds] [seed]      default 600 s; SENVORA_SOAK_SECONDS too
//
// SENVORA_SOAK_PROFILE=20,90 (ASan builds) prints the sanitizer's profile of
// the live heap (its largest allocation stacks) at those seconds into the run
// and once more after the bus is freed, on stderr; comparing two profiles
// shows what grows.
//
// Not part of ctest (make soak runs it). It re-executes itself with the
// emulator's environment when started without it.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "senvora_emu.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
extern "C" void __sanitizer_print_memory_profile(size_t top_percent, size_t max_number_of_contexts)
    __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;
constexpr Uint32 kQueueFull = 1;   // pseudo-status: a capture call may have overfilled the queue

// Live heap bytes: the sanitizer allocator's count, or glibc's.
size_t live_heap() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Geometry {
    uint32_t w, h, bytes;
    format_mode fmt;
};
// Distinct frame lengths, so a frame of one geometry never passes for another.
const Geometry kGeometries[] = {
    {160, 120, 1, FORMAT_MODE_RAW}, {320, 240, 1, FORMAT_MODE_RAW}, {200, 100, 2, FORMAT_MODE_RAW},
    {176, 144, 1, FORMAT_MODE_YUV}, {96, 64, 2, FORMAT_MODE_MON_D}, {640, 480, 1, FORMAT_MODE_MON},
};

struct Totals {
    uint64_t delivered = 0;          // intact frames taken from the queue
    uint64_t damaged = 0;            // delivered frames that were not intact (failures)
    uint64_t explainedLost = 0;      // skipped frame numbers with a report
    uint64_t unexplainedLost = 0;    // skipped frame numbers without one (failures)
    uint64_t phases = 0, restarts = 0, reconfigs = 0, faults = 0, regErrors = 0;
    std::map<Uint32, uint64_t> statuses;
};

// One camera on one board: its pump thread, its reader (the lane's thread).
class Lane {
public:
    Lane(senvora_emu* emu, const char* preset, int index, uint32_t seed) : preset_(preset), index_(index), rng_(seed) {
        senvora_emu_board_config bc;
        senvora_emu_board_config_init(&bc, preset);
        geometry_ = 0;
        bc.width = kGeometries[0].w;
        bc.height = kGeometries[0].h;
        bc.pixel_bytes = kGeometries[0].bytes;
        bc.format = kGeometries[0].fmt;
        bc.fps = 60;  // a pace the checking reader keeps up with
        std::snprintf(reinterpret_cast<char*>(bc.serial), sizeof bc.serial, "SOAK-%d", index);
        board_ = senvora_emu_add_board(emu, &bc);
        marker_ = std::strcmp(preset, "usb3") != 0;
    }

    bool ok() const { return board_ != nullptr; }

    bool open() {
        cfg_ = cfg_for(kGeometries[geometry_]);
        if (Senvora_open(cam_, &cfg_, Uint32(index_)) != 0) return false;
        return Senvora_beginCaptureImage(cam_) == 0;
    }

    void close() {
        if (!cam_) return;
        Senvora_endCaptureImage(cam_);
        Senvora_close(cam_);
        cam_ = nullptr;
    }

    // Runs phases until the deadline.
    void run(Clock::time_point deadline) {
        while (Clock::now() < deadline && !failed_) {
            phase();
            const int r = pick(100);
            if (stopped_ || r < 15) restart();
            else if (r < 25) reconfigure();
        }
        // The last phase's losses are judged with the statuses it produced.
        judge();
    }

    const Totals& totals() const { return totals_; }  // after run() returned
    uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }  // any thread
    const char* preset() const { return preset_; }
    bool failed() const { return failed_; }
    uint64_t frames_sent() const {
        senvora_emu_stream_state st{};
        senvora_emu_board_stream_state(board_, &st);
        return st.frames_sent;
    }

private:
    static SenvoraCfg cfg_for(const Geometry& g) {
        SenvoraCfg c{};
        c.u32CameraType = 77;
        c.u32Width = g.w;
        c.u32Height = g.h;
        c.u8PixelBytes = uint8_t(g.bytes);
        c.u8PixelBits = uint8_t(8 * g.bytes);
        c.u32I2cAddr = 0x36;
        c.emI2cMode = I2C_MODE_16_16;
        c.emImageFmtMode = g.fmt;
        return c;
    }

    int pick(int n) { return int(rng_() % uint32_t(n)); }

    // Recent lane events, printed with the first failure.
    void note(const std::string& what) {
        std::lock_guard<std::mutex> g(log_mutex_);
        events_.push_back(std::to_string(calls_.load()) + ": " + what);
        if (events_.size() > 24) events_.erase(events_.begin());
    }

    void fail(const std::string& what) {
        std::fprintf(stderr, "[%s] FAILURE: %s\n", preset_, what.c_str());
        if (!failed_) {
            std::lock_guard<std::mutex> g(log_mutex_);
            std::fprintf(stderr, "[%s] recent events (capture call: event):\n", preset_);
            for (const std::string& e : events_) std::fprintf(stderr, "    %s\n", e.c_str());
        }
        failed_ = true;
    }

    // A random fault for the coming phase.
    void inject() {
        const int r = pick(100);
        if (r < 40) return;
        totals_.faults++;
        senvora_emu_stream_state st{};
        senvora_emu_board_stream_state(board_, &st);
        const uint64_t at = st.frames_sent + 5 + pick(80);
        if (r < 70) {
            static const uint32_t kMarkerKinds[] = {SENVORA_EMU_STREAM_COUNTER_GAP, SENVORA_EMU_STREAM_TRUNCATE,
                                                    SENVORA_EMU_STREAM_OVERSIZE, SENVORA_EMU_STREAM_MISFRAME,
                                                    SENVORA_EMU_STREAM_ZERO_LENGTH, SENVORA_EMU_STREAM_SHORT_TRANSFER};
            static const uint32_t kHeaderKinds[] = {SENVORA_EMU_STREAM_TRUNCATE, SENVORA_EMU_STREAM_OVERSIZE,
                                                    SENVORA_EMU_STREAM_MISFRAME, SENVORA_EMU_STREAM_NO_TOGGLE,
                                                    SENVORA_EMU_STREAM_ZERO_LENGTH, SENVORA_EMU_STREAM_SHORT_TRANSFER};
            const uint32_t kind = marker_ ? kMarkerKinds[pick(6)] : kHeaderKinds[pick(6)];
            const uint32_t count = 1 + pick(2), param = uint32_t(pick(3) * 50);
            senvora_emu_board_stream_fault(board_, kind, at, count, param);
            note("stream fault " + std::to_string(kind) + " on frames " + std::to_string(at) + "+" +
                 std::to_string(count) + ", param " + std::to_string(param));
        } else if (r < 80) {
            senvora_emu_board_bulk_fault(board_, SENVORA_EMU_BULK_ZERO_LENGTH, 1 + pick(5), 0);
            note("zero-length transfers");
        } else if (r < 88) {
            // Marker boards: packet-aligned short transfers only (an
            // unaligned one desynchronises the marker stream for good).
            const uint32_t len = marker_ ? 512u * uint32_t(1 + pick(64)) : uint32_t(17 + pick(40000));
            senvora_emu_board_bulk_fault(board_, SENVORA_EMU_BULK_SHORT, 1 + pick(3), len);
            note("short transfers of " + std::to_string(len));
        } else if (r < 94) {
            senvora_emu_board_bulk_fault(board_, SENVORA_EMU_BULK_HOLD, 1, uint32_t(50 + pick(1200)));
            note("hold");
        } else if (r < 96) {
            senvora_emu_board_bulk_fault(board_, SENVORA_EMU_BULK_HOLD, 1, 5600);  // transfers time out
            note("hold past the timeout");
        } else if (r < 98) {
            senvora_emu_board_bulk_fault(board_, SENVORA_EMU_BULK_STALL, 1, 0);
            note("bulk stall");
        } else {
            senvora_emu_board_stall_control(board_, 1 + pick(3), -1);
            note("control stalls");
        }
    }

    // One stretch of streaming: a pump thread and this thread reading.
    void phase() {
        totals_.phases++;
        // The emulated board logs every control transfer; the soak reads
        // none, so keep that log from growing with the run.
        senvora_emu_board_log_clear(board_);
        inject();
        std::atomic<bool> stop{false};
        std::thread pump([&] {
            while (!stop.load()) {
                const uint64_t call = calls_.fetch_add(1) + 1;
                const Uint32 waiting = Senvora_availableImage(cam_);
                const Uint32 r = Senvora_captureImage(cam_);
                if (r > 255) log_status(call, r);
                // A call commits the r frames its last buffer finished; more
                // than the free slots, and the newest ones may have been
                // dropped (silently, by design). The reader only frees slots,
                // so no drop can happen without this.
                if (r <= 255 && waiting + r > 5) log_status(call, kQueueFull);
                if (r == USB_CAMERA_USB_TASK_ERROR) {
                    stopped_ = true;
                    break;
                }
            }
        });
        const auto start = Clock::now();
        const double length = 0.3 + pick(3000) / 1000.0;
        int taken = 0;
        while (seconds_since(start) < length && !stopped_) {
            const SenvoraOutData* f = nullptr;
            if (Senvora_readImage(cam_, f) != 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            check(f);
            Senvora_del(cam_);
            if (++taken % 40 == 0) registers();
        }
        stop = true;
        pump.join();
        // Frames still queued belong to this phase.
        const SenvoraOutData* f = nullptr;
        while (Senvora_readImage(cam_, f) == 0) {
            check(f);
            Senvora_del(cam_);
        }
        judge();
    }

    void log_status(uint64_t call, Uint32 status) {
        note("status " + std::to_string(status));
        std::lock_guard<std::mutex> g(log_mutex_);
        statusLog_.push_back({call, status});
        if (status != kQueueFull) totals_.statuses[status]++;
    }

    // Register traffic from the reading thread while the pump runs.
    void registers() {
        const Uint32 reg = 0x3100 + Uint32(pick(32));
        const Uint32 val = Uint32(pick(0x10000));
        Uint32 back = 0;
        if (Senvora_writeSensorReg(cam_, reg, val) != 0) {
            totals_.regErrors++;  // a stalled request: reported, nothing else
            return;
        }
        if (Senvora_readSensorReg(cam_, reg, &back) == 0 && back != val)
            fail("register " + std::to_string(reg) + " read back " + std::to_string(back));
    }

    // One delivered frame against the board's pattern and the sequence.
    void check(const SenvoraOutData* f) {
        const uint64_t call = calls_.load();
        const Uint32 size = f->stImagePara.u32Size;
        const uint8_t* d = f->pu8ImageData;
        const uint32_t n = size >= 4 ? uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3] : 0;
        want_.resize(senvora_emu_board_expected_frame(board_, n, nullptr, 0));
        senvora_emu_board_expected_frame(board_, n, want_.data(), want_.size());
        if (size < 4 || size != want_.size() || std::memcmp(d, want_.data(), size) != 0) {
            totals_.damaged++;
            fail("frame " + std::to_string(n) + " of " + std::to_string(size) + " bytes is not intact (expected " +
                 std::to_string(want_.size()) + " bytes; previous frame " + std::to_string(last_) + ")");
            return;
        }
        if (haveLast_ && n <= last_) {
            fail("frame " + std::to_string(n) + " after frame " + std::to_string(last_));
            return;
        }
        // The previous frame was published by a call at most a few before the
        // one running when it was read: every call finishes a frame, and
        // without a status or a full queue each such frame is still queued
        // behind it (5 at most).
        if (haveLast_ && n > last_ + 1) {
            gaps_.push_back({last_, n, lastCall_ > 6 ? lastCall_ - 6 : 0, call, eventSinceLast_});
            if (std::getenv("SENVORA_SOAK_TRACE"))
                std::fprintf(stderr, "[%s] gap %u..%u, %u queued behind, calls %llu..%llu\n", preset_, last_, n,
                             Senvora_availableImage(cam_), (unsigned long long)lastCall_, (unsigned long long)call);
        }
        totals_.delivered++;
        progress_.fetch_add(1, std::memory_order_relaxed);
        last_ = n;
        haveLast_ = true;
        lastCall_ = call;
        eventSinceLast_ = false;
    }

    // Decides, once the calls concerned have returned, whether every skipped
    // frame number was reported: a status (or a full queue) from a capture
    // call running between the two deliveries, or a stop/restart/
    // reconfiguration in between.
    void judge() {
        std::lock_guard<std::mutex> g(log_mutex_);
        for (const Gap& gap : gaps_) {
            bool told = gap.event;
            for (const auto& e : statusLog_)
                if (e.first >= gap.fromCall && e.first <= gap.toCall) told = true;
            const uint64_t lost = gap.to - gap.from - 1;
            if (told) {
                totals_.explainedLost += lost;
            } else {
                totals_.unexplainedLost += lost;
                fail("frames " + std::to_string(gap.from + 1) + ".." + std::to_string(gap.to - 1) +
                     " lost without a report");
            }
        }
        gaps_.clear();
        // Keep the entries a later gap may still need.
        const uint64_t keep = lastCall_ > 6 ? lastCall_ - 6 : 0;
        statusLog_.erase(std::remove_if(statusLog_.begin(), statusLog_.end(),
                                        [keep](const std::pair<uint64_t, Uint32>& e) { return e.first < keep; }),
                         statusLog_.end());
    }

    void restart() {
        totals_.restarts++;
        note("restart");
        Senvora_endCaptureImage(cam_);
        if (Senvora_beginCaptureImage(cam_) != 0) fail("begin after end failed");
        stopped_ = false;
        eventSinceLast_ = true;
    }

    void reconfigure() {
        totals_.reconfigs++;
        // Always another frame length: frames of the old format still in the
        // transfers must fail the length test (the board numbers frames of
        // the new format from 0 again).
        const int count = int(sizeof kGeometries / sizeof kGeometries[0]);
        int g = geometry_;
        while (g == geometry_ || (!marker_ && kGeometries[g].w * kGeometries[g].h * kGeometries[g].bytes > 200000))
            g = pick(count);
        geometry_ = g;
        const Geometry& geo = kGeometries[g];
        note("reconfigure to " + std::to_string(geo.w) + "x" + std::to_string(geo.h) + "x" +
             std::to_string(geo.bytes) + " format " + std::to_string(int(geo.fmt)));
        senvora_emu_board_set_format(board_, geo.w, geo.h, geo.bytes, geo.fmt);
        cfg_ = cfg_for(geo);
        const Uint32 r = Senvora_setCamCfg(cam_, &cfg_);
        if (r != 0) fail("setCamCfg returned " + std::to_string(r));
        eventSinceLast_ = true;
        haveLast_ = false;  // the board numbers its frames afresh in the new format
    }

    struct Gap {
        uint32_t from, to;
        uint64_t fromCall, toCall;
        bool event;
    };

    const char* preset_;
    int index_;
    std::mt19937 rng_;
    senvora_emu_board* board_ = nullptr;
    bool marker_ = true;
    SenvoraHandle cam_ = nullptr;
    SenvoraCfg cfg_{};
    int geometry_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> calls_{0};
    std::mutex log_mutex_;
    std::vector<std::pair<uint64_t, Uint32>> statusLog_;
    std::vector<Gap> gaps_;
    std::vector<std::string> events_;
    std::vector<uint8_t> want_;
    uint32_t last_ = 0;
    bool haveLast_ = false;
    uint64_t lastCall_ = 0;
    bool eventSinceLast_ = false;
    bool failed_ = false;
    Totals totals_;
    std::atomic<uint64_t> progress_{0};  // frames delivered, for progress lines
};

// Runs the emulated bus with its preload: re-executes this program with the
// environment that the build recorded, unless it is in place already.
void ensure_emulator_environment(char** argv) {
    // glib's slice allocator keeps freed and live objects alike in slabs it
    // holds for good, which hides lost GObjects from LeakSanitizer and the
    // heap checks; plain malloc shows them.
    setenv("G_SLICE", "always-malloc", 0);
    const char* pre = std::getenv("LD_PRELOAD");
    if (pre && std::strstr(pre, "umockdev")) return;
    setenv("LD_PRELOAD", SENVORA_SOAK_PRELOAD, 1);
    setenv("SENVORA_EMU_LIB", SENVORA_SOAK_EMU_LIB, 1);
    if (std::strlen(SENVORA_SOAK_ASAN_OPTIONS)) setenv("ASAN_OPTIONS", SENVORA_SOAK_ASAN_OPTIONS, 0);
    if (std::strlen(SENVORA_SOAK_LSAN_OPTIONS)) setenv("LSAN_OPTIONS", SENVORA_SOAK_LSAN_OPTIONS, 0);
    if (std::strlen(SENVORA_SOAK_TSAN_OPTIONS)) setenv("TSAN_OPTIONS", SENVORA_SOAK_TSAN_OPTIONS, 0);
    execv("/proc/self/exe", argv);
    std::perror("soak_test: re-executing with the emulator environment");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    ensure_emulator_environment(argv);
    double seconds = 600;
    if (const char* e = std::getenv("SENVORA_SOAK_SECONDS")) seconds = std::atof(e);
    if (argc > 1) seconds = std::atof(argv[1]);
    const uint32_t seed = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 0)) : uint32_t(time(nullptr));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("soak: %.0f s, seed %u\n", seconds, seed);
    const size_t before = live_heap();

    senvora_emu* emu = senvora_emu_new();
    if (!emu) {
        std::fprintf(stderr, "soak: no emulated bus\n");
        return 2;
    }
    const char* presets[] = {"usb2", "usb3", "usb3m"};
    std::vector<Lane*> lanes;
    for (int i = 0; i < 3; i++) {
        lanes.push_back(new Lane(emu, presets[i], i, seed * 7919u + uint32_t(i)));
        if (!lanes.back()->ok()) {
            std::fprintf(stderr, "soak: cannot add board %s\n", presets[i]);
            return 2;
        }
    }

    // Warm-up: one open/stream/close round, so that the heap baseline holds
    // what libusb and the emulator keep for good.
    for (Lane* l : lanes)
        if (!l->open()) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (Lane* l : lanes) l->close();
    const size_t baseline = live_heap();

    for (Lane* l : lanes)
        if (!l->open()) {
            std::fprintf(stderr, "soak: open failed\n");
            return 2;
        }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(int64_t(seconds * 1000));
    std::vector<std::thread> threads;
    for (Lane* l : lanes) threads.emplace_back([l, deadline] { l->run(deadline); });

    // Heap samples while the lanes run.
    std::vector<size_t> samples;
    // SENVORA_SOAK_PROFILE=s1,s2,...: the sanitizer's profile of live heap
    // (top allocation stacks) at those seconds into the run, on stderr.
    std::vector<double> profileAt;
    if (const char* e = std::getenv("SENVORA_SOAK_PROFILE"))
        for (const char* p = e; *p;) {
            char* endp = nullptr;
            profileAt.push_back(std::strtod(p, &endp));
            if (endp == p) break;
            p = *endp == ',' ? endp + 1 : endp;
        }
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        samples.push_back(live_heap());
        if (!profileAt.empty() && seconds_since(start) >= profileAt.front()) {
            profileAt.erase(profileAt.begin());
            std::fprintf(stderr, "soak: heap profile at %.0f s, live heap %zu bytes\n", seconds_since(start),
                         samples.back());
            if (__sanitizer_print_memory_profile) __sanitizer_print_memory_profile(100, 60);
        }
        if (samples.size() % 30 == 0) {
            std::printf("soak: %4.0f s, live heap %.1f MiB", seconds_since(start), samples.back() / 1048576.0);
            for (Lane* l : lanes) std::printf(", %s %llu frames", l->preset(),
                                              (unsigned long long)l->progress());
            std::printf("\n");
        }
    }
    for (std::thread& t : threads) t.join();

    bool failed = false;
    for (Lane* l : lanes) {
        const Totals& t = l->totals();
        std::printf("%-6s board sent %llu, delivered intact %llu, lost with a report %llu, lost unreported %llu, "
                    "damaged %llu; phases %llu, faults %llu, restarts %llu, reconfigurations %llu, "
                    "failed register requests %llu; statuses:",
                    l->preset(), (unsigned long long)l->frames_sent(), (unsigned long long)t.delivered,
                    (unsigned long long)t.explainedLost, (unsigned long long)t.unexplainedLost,
                    (unsigned long long)t.damaged, (unsigned long long)t.phases, (unsigned long long)t.faults,
                    (unsigned long long)t.restarts, (unsigned long long)t.reconfigs,
                    (unsigned long long)t.regErrors);
        for (const auto& s : t.statuses) std::printf(" %u x%llu", s.first, (unsigned long long)s.second);
        std::printf("\n");
        failed |= l->failed() || t.delivered == 0;
        l->close();
    }

    // Memory, three checks:
    // - While streaming the live heap swings by several MiB (each camera's
    //   transfer ring of 4 MiB goes and comes back with every stop and
    //   restart, slot buffers follow the geometry), so the peak of the last
    //   third may exceed that of the middle third by at most 16 MiB: a
    //   transfer ring or slot set lost per restart (some 15 restarts per
    //   camera a third in ten minutes) breaks that by far.
    // - With the cameras closed and the lanes gone the heap is back within
    //   4 MiB of the baseline taken after the warm-up round: what remains is
    //   the emulated boards' frame buffers for the geometry they ended with
    //   (under 1 MiB a board). Anything that grows with the run, at 7 KiB a
    //   second or more over ten minutes, shows here.
    // - With the bus freed the heap is back within 2 MiB of the start: glib
    //   and umockdev keep their type system and worker thread until exit,
    //   some 0.1 MiB.
    // LeakSanitizer then reports at exit whatever was lost without a pointer.
    const size_t third = samples.size() / 3;
    if (third > 0) {
        const size_t mid = *std::max_element(samples.begin() + third, samples.begin() + 2 * third);
        const size_t end = *std::max_element(samples.begin() + 2 * third, samples.end());
        std::printf("live heap: baseline %.1f MiB, peak of middle third %.1f MiB, of last third %.1f MiB\n",
                    baseline / 1048576.0, mid / 1048576.0, end / 1048576.0);
        if (end > mid + 16 * 1048576) {
            std::fprintf(stderr, "soak: FAILURE: the live heap grows while streaming\n");
            failed = true;
        }
    }
    for (Lane* l : lanes) delete l;
    const size_t closed = live_heap();
    std::printf("live heap with the cameras closed: %.1f MiB (baseline %.1f MiB)\n", closed / 1048576.0,
                baseline / 1048576.0);
    if (closed > baseline + 4 * 1048576) {
        std::fprintf(stderr, "soak: FAILURE: %.1f MiB more live heap with the cameras closed than at the baseline\n",
                     (closed - baseline) / 1048576.0);
        failed = true;
    }
    senvora_emu_free(emu);
    const size_t after = live_heap();
    if (std::getenv("SENVORA_SOAK_PROFILE") && __sanitizer_print_memory_profile) {
        std::fprintf(stderr, "soak: heap profile at the end, live heap %zu bytes\n", after);
        __sanitizer_print_memory_profile(100, 60);
    }
    std::printf("live heap at the start: %.1f MiB, with the bus freed: %.1f MiB\n", before / 1048576.0,
                after / 1048576.0);
    if (after > before + 2 * 1048576) {
        std::fprintf(stderr, "soak: FAILURE: %.1f MiB more live heap with the bus freed than at the start\n",
                     (after - before) / 1048576.0);
        failed = true;
    }
    std::printf("soak: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}
