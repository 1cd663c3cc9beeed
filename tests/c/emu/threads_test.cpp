// One thread pumps capture while another reads, checks and releases frames
// and sends register requests on the same camera: the pattern the frame
// queue is built for. Thousands of frames, every byte compared with the
// board's pattern. Run in the TSan build as well.
#include "capture_emu.h"

#include <atomic>
#include <thread>

using namespace capture_emu;

namespace {

TEST_F(Camera, CaptureThreadAndReaderThread) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        open_board(preset, {160, 120, 1, FORMAT_MODE_RAW});
        const uint32_t frameBytes = 160 * 120;
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);

        constexpr int kFrames = 2000;
        std::atomic<bool> stop{false};
        std::atomic<int> captureErrors{0};
        std::atomic<Uint32> lastError{0};
        std::thread pump([&] {
            while (!stop.load()) {
                const Uint32 r = Senvora_captureImage(cam);
                if (r > 255) {
                    captureErrors++;
                    lastError = r;
                    if (r == USB_CAMERA_USB_TASK_ERROR) break;
                }
            }
        });

        std::vector<uint8_t> want;
        int frames = 0, badFrames = 0, regErrors = 0;
        uint32_t last = 0;
        const auto start = Clock::now();
        // The bound only ends a stuck run (inside ctest's limit for both
        // presets): a loaded machine under TSan needs minutes, not seconds.
        while (frames < kFrames && ms_since(start) < 400000) {
            const SenvoraOutData* f = nullptr;
            if (Senvora_readImage(cam, f) != 0) {
                std::this_thread::yield();
                continue;
            }
            const uint32_t n = pattern_number(f);
            want.resize(senvora_emu_board_expected_frame(board, n, nullptr, 0));
            senvora_emu_board_expected_frame(board, n, want.data(), want.size());
            const bool ok = f->stImagePara.u32Size == frameBytes && want.size() == frameBytes &&
                            std::memcmp(f->pu8ImageData, want.data(), frameBytes) == 0 &&
                            (frames == 0 || n > last);
            if (!ok) badFrames++;
            last = n;
            ASSERT_EQ(Senvora_del(cam), 0u);
            frames++;
            if (frames % 25 == 0) {
                // Register traffic from this thread while the other pumps events.
                Uint32 v = 0;
                const Uint32 reg = 0x3000 + Uint32(frames % 64);
                if (Senvora_writeSensorReg(cam, reg, Uint32(frames & 0xFFFF)) != 0 ||
                    Senvora_readSensorReg(cam, reg, &v) != 0 || v != Uint32(frames & 0xFFFF))
                    regErrors++;
            }
        }
        stop = true;
        pump.join();
        EXPECT_EQ(frames, kFrames);
        EXPECT_EQ(badFrames, 0);
        EXPECT_EQ(regErrors, 0);
        EXPECT_EQ(captureErrors.load(), 0) << "the last: " << Senvora_statusText(lastError.load());
        EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
        Senvora_close(cam);
        cam = nullptr;
        senvora_emu_free(emu);
        emu = senvora_emu_new();
        ASSERT_NE(emu, nullptr);
    }
}

}  // namespace
