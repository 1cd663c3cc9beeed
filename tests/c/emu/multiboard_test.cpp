// Four boards of the four kinds streaming at once, each pumped, read and
// checked on a thread of its own, while a fifth thread scans the bus over
// and over. Every frame must match its own board's pattern byte for byte
// and frame numbers must only grow: nothing may cross from one camera to
// another although all share libusb's default context (a camera's transfer
// callbacks may run while another thread handles events), nor when some
// cameras are on contexts of their own. Run in the ASan and TSan builds as
// well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "senvora_emu.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBoards = 4;
constexpr uint32_t kW = 160, kH = 120;
constexpr int kFrames = 300;  // per board

struct Result {
    int frames = 0;
    int bad = 0;              // wrong size, wrong bytes, or not in order
    int statuses = 0;         // capture results above 255
    Uint32 lastStatus = 0;
};

class MultiBoard : public ::testing::Test {
protected:
    senvora_emu* emu = nullptr;
    senvora_emu_board* boards[kBoards] = {};
    SenvoraHandle cams[kBoards] = {};

    void SetUp() override {
        emu = senvora_emu_new();
        ASSERT_NE(emu, nullptr);
        // Four rings of 32 x 128 KiB pass the kernel's default 16 MiB of
        // usbfs memory; raise it as docs/limits.md tells users to.
        senvora_emu_set_usbfs_memory_mb(emu, 64);
    }
    void TearDown() override {
        for (SenvoraHandle& h : cams)
            if (h) Senvora_close(h);
        senvora_emu_free(emu);
    }
};

// Pumps capture on one camera and checks every frame until kFrames arrived.
void stream_and_check(SenvoraHandle cam, senvora_emu_board* board, Result& out) {
    std::vector<uint8_t> want;
    uint32_t last = 0;
    const auto start = Clock::now();
    while (out.frames < kFrames && Clock::now() - start < std::chrono::seconds(120)) {
        const Uint32 r = Senvora_captureImage(cam);
        if (r > 255) {
            out.statuses++;
            out.lastStatus = r;
            if (r == USB_CAMERA_USB_TASK_ERROR) return;
        }
        const SenvoraOutData* f = nullptr;
        while (Senvora_readImage(cam, f) == 0) {
            const uint8_t* d = f->pu8ImageData;
            const uint32_t n = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
            want.resize(senvora_emu_board_expected_frame(board, n, nullptr, 0));
            senvora_emu_board_expected_frame(board, n, want.data(), want.size());
            const bool ok = f->stImagePara.u32Size == want.size() &&
                            std::memcmp(d, want.data(), want.size()) == 0 && (out.frames == 0 || n > last);
            out.bad += ok ? 0 : 1;
            last = n;
            out.frames++;
            Senvora_del(cam);
        }
    }
}

class MultiBoardRun : public MultiBoard {
protected:
    // Opens the four boards (those for which own(i) holds on a libusb
    // context of their own) and streams them all while a thread scans.
    void streamAll(bool (*own)(int));
};

TEST_F(MultiBoardRun, FourBoardsStreamWhileAnotherThreadScans) { streamAll([](int) { return false; }); }

// Cameras on contexts of their own beside cameras on the default context,
// which the scans use too; the mode is switched back before capture starts
// (a camera keeps the context it was opened with).
TEST_F(MultiBoardRun, CamerasOnContextsOfTheirOwnBesideSharedOnes) {
    streamAll([](int i) { return i % 2 == 1; });
}

void MultiBoardRun::streamAll(bool (*own)(int)) {
    const char* presets[kBoards] = {"usb2", "usb2b", "usb3", "usb3m"};
    std::set<std::string> serials;
    for (int i = 0; i < kBoards; i++) {
        senvora_emu_board_config bc;
        ASSERT_EQ(senvora_emu_board_config_init(&bc, presets[i]), 0);
        bc.width = kW;
        bc.height = kH;
        std::memset(bc.serial, 0, sizeof bc.serial);
        std::snprintf(reinterpret_cast<char*>(bc.serial), sizeof bc.serial, "MULTI-%d-%s", i, presets[i]);
        serials.insert(std::string(reinterpret_cast<char*>(bc.serial), sizeof bc.serial));
        boards[i] = senvora_emu_add_board(emu, &bc);
        ASSERT_NE(boards[i], nullptr);
    }
    for (int i = 0; i < kBoards; i++) {
        SenvoraCfg cfg{};
        cfg.u32CameraType = Uint32(10 + i);
        cfg.u32Width = kW;
        cfg.u32Height = kH;
        cfg.u8PixelBytes = 1;
        cfg.u8PixelBits = 8;
        cfg.u32I2cAddr = 0x36;
        cfg.emI2cMode = I2C_MODE_16_16;
        cfg.emImageFmtMode = FORMAT_MODE_RAW;
        Senvora_setUsbContextPerCamera(own(i) ? 1 : 0);
        const Uint32 opened = Senvora_open(cams[i], &cfg, Uint32(i));
        Senvora_setUsbContextPerCamera(0);
        ASSERT_EQ(opened, 0u) << presets[i];
    }
    for (int i = 0; i < kBoards; i++) ASSERT_EQ(Senvora_beginCaptureImage(cams[i]), 0u);

    Result results[kBoards];
    std::atomic<bool> done{false};
    std::atomic<int> scans{0}, badScans{0};
    std::thread scanner([&] {
        while (!done.load()) {
            SenvoraIndexinfo found[255];
            std::memset(found, 0xA5, sizeof found);
            const Uint32 n = Senvora_scan(found);
            std::set<std::string> got;
            for (Uint32 k = 0; k < n && k < 255; k++)
                got.insert(std::string(reinterpret_cast<char*>(found[k].u8SerialNum), 16));
            if (n != kBoards || got != serials) badScans++;
            scans++;
        }
    });
    std::vector<std::thread> streams;
    for (int i = 0; i < kBoards; i++)
        streams.emplace_back(stream_and_check, cams[i], boards[i], std::ref(results[i]));
    for (std::thread& t : streams) t.join();
    done = true;
    scanner.join();

    for (int i = 0; i < kBoards; i++) {
        SCOPED_TRACE(presets[i]);
        EXPECT_EQ(results[i].frames, kFrames);
        EXPECT_EQ(results[i].bad, 0);
        EXPECT_EQ(results[i].statuses, 0) << Senvora_statusText(results[i].lastStatus);
        EXPECT_EQ(Senvora_endCaptureImage(cams[i]), 0u);
    }
    EXPECT_GT(scans.load(), 0);
    EXPECT_EQ(badScans.load(), 0) << "of " << scans.load() << " scans";
    // Every board still answers on its own handle.
    for (int i = 0; i < kBoards; i++) {
        Uint32 v = 0;
        EXPECT_EQ(Senvora_writeSensorReg(cams[i], 0x3010, Uint32(0x100 + i)), 0u);
        EXPECT_EQ(Senvora_readSensorReg(cams[i], 0x3010, &v), 0u);
        EXPECT_EQ(v, Uint32(0x100 + i));
    }
}

}  // namespace
