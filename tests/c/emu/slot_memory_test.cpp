// Slot memory seen through the public C interface on emulated boards: a
// retained frame keeps its own bytes while streaming goes on (the holder
// releases on another thread, as a GStreamer memory or a Python view does),
// and slot memory costs nothing before frames arrive; a configuration beyond
// what the process can have fails at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "capture_emu.h"
#include "senvora_emu.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Pages of the process: mapped and resident, in bytes.
void statm(uint64_t& mapped, uint64_t& resident) {
    unsigned long m = 0, r = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%lu %lu", &m, &r) != 2) m = r = 0;
        std::fclose(f);
    }
    mapped = uint64_t(m) * uint64_t(sysconf(_SC_PAGESIZE));
    resident = uint64_t(r) * uint64_t(sysconf(_SC_PAGESIZE));
}

uint64_t resident_now() {
    uint64_t m, r;
    statm(m, r);
    return r;
}

struct Held {
    uint32_t number;
    const Uint8* data;
    uint32_t size;
};

// A holder on its own thread: keeps the last `depth` frames it was given,
// checks each against the board's pattern just before releasing it (so the
// bytes were exposed to every refill that happened meanwhile), and releases
// it there.
class Holder {
public:
    Holder(senvora_emu_board* board, size_t depth) : board_(board), depth_(depth), thread_([this] { run(); }) {}
    ~Holder() { finish(); }

    void give(const Held& h) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(h);
        wake_.notify_one();
    }
    // Checks and releases everything left; returns the frames that differed.
    std::vector<uint32_t> finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        return bad_;
    }
    size_t checked() const { return checked_; }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return done_ || queue_.size() > depth_; });
            if (queue_.empty()) return;
            if (!done_ && queue_.size() <= depth_) continue;
            const Held h = queue_.front();
            queue_.pop_front();
            lock.unlock();
            std::vector<uint8_t> want(senvora_emu_board_expected_frame(board_, h.number, nullptr, 0));
            senvora_emu_board_expected_frame(board_, h.number, want.data(), want.size());
            if (h.size != want.size() || std::memcmp(h.data, want.data(), want.size()) != 0)
                bad_.push_back(h.number);
            checked_++;
            Senvora_releaseImageData(h.data);
            lock.lock();
        }
    }

    senvora_emu_board* board_;
    size_t depth_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Held> queue_;
    bool done_ = false;
    std::vector<uint32_t> bad_;
    std::atomic<size_t> checked_{0};
    std::thread thread_;
};

class SlotMemory : public capture_emu::Camera {};

// Frames retained and released in flight, deeper than the queue has slots
// (and deeper than the spares' count bound, so that the spares overflow and
// fresh blocks are mapped too): every frame still shows its own bytes when
// its holder finally looks, on both framings. A frame retained with the
// camera closed under it keeps its bytes as well.
TEST_F(SlotMemory, RetainedFramesKeepTheirBytesWhileStreamingGoesOn) {
    struct Case {
        const char* preset;
        size_t depth;
    } const cases[] = {{"usb2", 2}, {"usb2", 14}, {"usb3", 14}, {"usb3", 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " holding " + std::to_string(c.depth));
        fresh_bus();
        capture_emu::Geometry g;
        g.width = 320;
        g.height = 240;
        open_board(c.preset, g);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        Holder holder(board, c.depth);
        int delivered = 0;
        for (int calls = 0; delivered < 120 && calls < 2000; calls++) {
            const Uint32 r = Senvora_captureImage(cam);
            ASSERT_LE(r, 255u) << Senvora_statusText(r);
            const SenvoraOutData* f = nullptr;
            while (Senvora_readImage(cam, f) == 0) {
                Senvora_retainImageData(f->pu8ImageData);
                holder.give({capture_emu::pattern_number(f), f->pu8ImageData, f->stImagePara.u32Size});
                ASSERT_EQ(Senvora_del(cam), 0u);
                delivered++;
            }
        }
        ASSERT_EQ(delivered, 120);

        // The last frames outlive the camera.
        ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);
        Senvora_close(cam);
        cam = nullptr;
        EXPECT_EQ(holder.finish(), std::vector<uint32_t>{}) << "frames overwritten while held";
        EXPECT_EQ(holder.checked(), 120u);
    }
}

// One Senvora_releaseImageData more than retains (a caller's bug) is a
// logged error, not memory freed under the camera: the frame keeps its
// bytes, streaming goes on, and a matched retain and release still work.
TEST_F(SlotMemory, AReleaseWithoutARetainIsALoggedError) {
    capture_emu::Geometry g;
    g.width = 320;
    g.height = 240;
    open_board("usb2", g);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    std::vector<std::string> lines;
    Senvora_setLogHandler(
        [](SenvoraLogLevel, const char* line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); },
        &lines);
    int delivered = 0;
    for (int calls = 0; delivered < 30 && calls < 1000; calls++) {
        ASSERT_LE(Senvora_captureImage(cam), 255u);
        const SenvoraOutData* f = nullptr;
        while (Senvora_readImage(cam, f) == 0) {
            const Uint8* data = f->pu8ImageData;
            if (delivered % 2) {  // matched, then one more
                Senvora_retainImageData(data);
                Senvora_releaseImageData(data);
            }
            Senvora_releaseImageData(data);
            std::vector<uint8_t> want(senvora_emu_board_expected_frame(board, capture_emu::pattern_number(f), nullptr, 0));
            senvora_emu_board_expected_frame(board, capture_emu::pattern_number(f), want.data(), want.size());
            ASSERT_EQ(std::memcmp(data, want.data(), want.size()), 0);
            ASSERT_EQ(Senvora_del(cam), 0u);
            delivered++;
        }
    }
    Senvora_setLogHandler(nullptr, nullptr);
    EXPECT_EQ(delivered, 30);
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_NE(lines[0].find("holds no retain to release (one Senvora_releaseImageData more than "
                            "Senvora_retainImageData); nothing was released"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
}

// A frame nobody retained keeps the library's usual cycle: the six slots'
// memory is all the camera fills.
TEST_F(SlotMemory, UnretainedFramesCycleThroughTheSixSlots) {
    capture_emu::Geometry g;
    g.width = 320;
    g.height = 240;
    open_board("usb2", g);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    std::vector<const Uint8*> seen;
    for (int calls = 0; calls < 400 && seen.size() < 60; calls++) {
        ASSERT_LE(Senvora_captureImage(cam), 255u);
        const SenvoraOutData* f = nullptr;
        while (Senvora_readImage(cam, f) == 0) {
            if (std::find(seen.begin(), seen.end(), f->pu8ImageData) == seen.end()) seen.push_back(f->pu8ImageData);
            Senvora_del(cam);
        }
    }
    EXPECT_LE(seen.size(), 6u);
}

// The configuration: 32768 × 65535 pixels of 2 bytes, six slots of
// 4.3 GB. Under a 6 GB address-space cap, and on a machine with less memory
// and swap than the slots need, open refuses it with the allocation status
// at once, touching nothing (resident size unchanged).
TEST_F(SlotMemory, ConfigurationBeyondWhatTheProcessCanHaveFailsAtOnce) {
    struct sysinfo si {};
    ASSERT_EQ(sysinfo(&si), 0);
    const uint64_t memory = (uint64_t(si.totalram) + si.totalswap) * si.mem_unit;
    const uint64_t slots = 6ull * 32768 * 65535 * 2;
    for (const bool capped : {true, false}) {
        SCOPED_TRACE(capped ? "under a 6 GB cap" : "without a cap");
        if (!capped && memory >= slots) {
            std::printf("skipped: this machine has %llu MiB of memory and swap, enough for the slots\n",
                        static_cast<unsigned long long>(memory / kMiB));
            continue;
        }
        fresh_bus();
        senvora_emu_board_config bc;
        senvora_emu_board_config_init(&bc, "usb2");
        board = senvora_emu_add_board(emu, &bc);
        ASSERT_NE(board, nullptr);
        cfg = SenvoraCfg{};
        cfg.u32Width = 32768;
        cfg.u32Height = 65535;
        cfg.u8PixelBytes = 2;
        cfg.u8PixelBits = 16;
        cfg.u32I2cAddr = 0x36;
        cfg.emI2cMode = I2C_MODE_16_16;
        cfg.emImageFmtMode = FORMAT_MODE_RAW;

        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        uint64_t mapped, resident;
        statm(mapped, resident);
        if (capped) {
            rlimit r = saved;
            r.rlim_cur = mapped + 6 * 1024 * kMiB;
            ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
        }
        const Uint32 status = Senvora_open(cam, &cfg, 0);
        const uint64_t grown = resident_now() - resident;
        setrlimit(RLIMIT_AS, &saved);
        EXPECT_EQ(status, USB_CAMERA_BUFFER_ERROR) << Senvora_statusText(status);
        EXPECT_LT(grown, 64 * kMiB) << "open touched the memory it then refused";
        Senvora_close(cam);
        cam = nullptr;
    }
}

// A large configuration that fits (six slots of 16 MiB) costs no resident
// memory at open; frames then arrive intact in it.
TEST_F(SlotMemory, LargeSlotsCostNothingUntilFramesArrive) {
    capture_emu::Geometry g;
    g.width = 4096;
    g.height = 2048;
    g.pixel_bytes = 2;
#if defined(__SANITIZE_THREAD__)
    // Six slots of 16 MiB still dwarf the bound below, and the emulated board
    // makes a frame within the 5 s transfer timeout on a slow or loaded
    // machine too (64 MiB frames did not under TSan with the suite's jobs).
    g.width = 4096;
    g.height = 2048;
#endif
    uint64_t before = 0;
    // Measured once the board (whose frame source holds a frame of its own)
    // is on the bus, just before the camera opens.
    open_board("usb3", g, 0, [&](senvora_emu_board_config&) {});
    Senvora_close(cam);
    cam = nullptr;
    before = resident_now();
    ASSERT_EQ(Senvora_open(cam, &cfg, 0), 0u);
    EXPECT_LT(resident_now() - before, 12 * kMiB) << "open touched the slot memory";
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(2);
}

}  // namespace
