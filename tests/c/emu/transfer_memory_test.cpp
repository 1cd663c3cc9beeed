// Transfer memory and the usbfs memory limit on emulated boards: the ring's
// buffers are usbfs memory mapped from the (emulated) kernel when it maps,
// ordinary memory when it refuses; either way frames arrive intact, the
// memory is held from open to close and given back at close. A ring that
// does not fit under the limit is refused with USB_CAMERA_USBFS_MEMORY_ERROR
// at open (mapped memory) or at the start of the stream (ordinary memory),
// never by a stream that fails later, and the camera already streaming is
// not disturbed.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "capture_emu.h"

namespace {

// Lines the library logs while alive, at every level up to DEBUG.
class LogLines {
public:
    LogLines() {
        Senvora_setLogHandler(&LogLines::take, this);
        Senvora_setLogLevel(SENVORA_LOG_DEBUG);
    }
    ~LogLines() {
        Senvora_setLogHandler(nullptr, nullptr);
        Senvora_setLogLevel(SENVORA_LOG_WARNING);
    }
    // The lines that contain text.
    std::vector<std::string> with(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const std::string& l : lines_)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    static void take(SenvoraLogLevel, const char* message, void* self) {
        LogLines* me = static_cast<LogLines*>(self);
        std::lock_guard<std::mutex> lock(me->mu_);
        me->lines_.push_back(message);
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

using capture_emu::Camera;

constexpr uint64_t kRing = 32ull * 128 * 1024;  // 32 transfers of 128 KiB

struct MemoryCase {
    const char* name;
    bool mapping;  // whether the emulated kernel maps usbfs memory
};
const MemoryCase kCases[] = {{"mapped usbfs memory", true}, {"mapping refused", false}};

TEST_F(Camera, RingMemoryMappedOrOrdinaryStreamsIntactFrames) {
    for (const MemoryCase& c : kCases) {
        SCOPED_TRACE(c.name);
        fresh_bus();
        senvora_emu_set_usbfs_mmap(emu, c.mapping ? 1 : 0);
        {
            LogLines log;
            open_board("usb3", {640, 480, 1, FORMAT_MODE_RAW});
            const std::vector<std::string> said = log.with("transfer memory: ");
            ASSERT_EQ(said.size(), 1u);
            EXPECT_NE(said[0].find(c.mapping ? "usbfs memory mapped" : "ordinary memory"), std::string::npos)
                << said[0];
        }
        SenvoraStreamStats stats{};
        stats.u32Size = sizeof stats;
        ASSERT_EQ(Senvora_getStreamStats(cam, &stats), 0u);
        EXPECT_EQ(stats.u32TransferMemory, c.mapping ? 1u : 0u);
        // Mapped memory is counted from open on; ordinary memory only while
        // transfers are in flight.
        const uint64_t atOpen = senvora_emu_usbfs_memory_used(emu);
        if (c.mapping)
            EXPECT_GE(atOpen, kRing);
        else
            EXPECT_LT(atOpen, kRing);

        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        capture_checked(20);
        // A stop keeps the ring for the next start; a start finds it again.
        EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
        EXPECT_EQ(senvora_emu_usbfs_memory_used(emu), atOpen);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        capture_checked(5);
        EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);

        Senvora_close(cam);
        cam = nullptr;
        EXPECT_EQ(senvora_emu_usbfs_memory_used(emu), 0u) << "usbfs memory left after close";
    }
}

TEST_F(Camera, RingThatDoesNotFitUnderTheUsbfsLimitIsRefusedClearly) {
    for (const MemoryCase& c : kCases) {
        SCOPED_TRACE(c.name);
        fresh_bus();
        senvora_emu_set_usbfs_memory_mb(emu, 2);  // half a ring
        senvora_emu_set_usbfs_mmap(emu, c.mapping ? 1 : 0);
        senvora_emu_board_config bc;
        senvora_emu_board_config_init(&bc, "usb3");
        ASSERT_NE(board = senvora_emu_add_board(emu, &bc), nullptr);
        cfg = SenvoraCfg{};
        cfg.u32CameraType = 5;
        cfg.u32Width = bc.width;
        cfg.u32Height = bc.height;
        cfg.u8PixelBytes = 1;
        cfg.u8PixelBits = 8;
        cfg.u32I2cAddr = 0x36;
        cfg.emI2cMode = I2C_MODE_16_16;
        cfg.emImageFmtMode = FORMAT_MODE_RAW;
        const Uint32 opened = Senvora_open(cam, &cfg, 0);
        if (c.mapping) {
            // Mapped memory is held from open on: open knows.
            EXPECT_EQ(opened, USB_CAMERA_USBFS_MEMORY_ERROR) << Senvora_statusText(opened);
            Senvora_close(cam);
            cam = nullptr;
        } else {
            // Ordinary memory counts once submitted: the start knows, and
            // the stream does not start.
            ASSERT_EQ(opened, 0u) << Senvora_statusText(opened);
            const Uint32 begun = Senvora_beginCaptureImage(cam);
            EXPECT_EQ(begun, USB_CAMERA_USBFS_MEMORY_ERROR) << Senvora_statusText(begun);
            EXPECT_EQ(Senvora_captureImage(cam), USB_CAMERA_USB_TASK_ERROR) << "stream counted as started";
            EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
        }
        EXPECT_EQ(senvora_emu_usbfs_memory_used(emu), 0u) << "a refused ring left usbfs memory counted";

        // With the limit raised, as users are told to, the same board streams.
        senvora_emu_set_usbfs_memory_mb(emu, 16);
        if (!cam) {
            ASSERT_EQ(Senvora_open(cam, &cfg, 0), 0u);
        }
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        capture_checked(10);
    }
}

// A second camera whose mapped ring does not fit is refused at open; the
// first one streams on, intact.
TEST_F(Camera, SecondCameraRefusedAtOpenLeavesTheFirstStreaming) {
    senvora_emu_set_usbfs_memory_mb(emu, 6);  // one ring and a half
    senvora_emu_board_config bc;
    senvora_emu_board_config_init(&bc, "usb3");
    ASSERT_NE(senvora_emu_add_board(emu, &bc), nullptr);  // the second board, index 1 after open_board's
    open_board("usb3", {bc.width, bc.height, 1, FORMAT_MODE_RAW});
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(5);

    SenvoraHandle second = nullptr;
    SenvoraCfg cfg2 = cfg;
    const Uint32 opened = Senvora_open(second, &cfg2, 1);
    EXPECT_EQ(opened, USB_CAMERA_USBFS_MEMORY_ERROR) << Senvora_statusText(opened);
    Senvora_close(second);
    capture_checked(10);
}

}  // namespace
