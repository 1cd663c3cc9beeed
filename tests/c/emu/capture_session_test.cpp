// The capture life cycle across threads, on emulated boards: set-up and
// tear-down calls from another thread while a capture call runs, waits that
// end at once (interrupt, stop, close), each single frame waiting its own
// timeout, and a broken header-framed JPEG that costs only itself. Run in the
// ASan and TSan builds as well.
#include "capture_emu.h"

#include <atomic>
#include <set>
#include <thread>

using namespace capture_emu;

namespace {

constexpr int kExternalTrigger = 1;
constexpr int kContinuous = 2;

// What a capture call may return while other threads reconfigure, stop and
// restart the stream around it.
bool allowed_overlap_result(Uint32 r) {
    return r <= 255 || r == USB_CAMERA_USB_TASK_ERROR || r == USB_CAMERA_INTERRUPTED ||
           r == USB_CAMERA_CAPTURE_BUSY_ERROR || r == USB_CAMERA_DATA_LEN_ERROR ||
           r == USB_CAMERA_FRAME_INDEX_ERROR || r == USB_CAMERA_USB_TIMEOUT_ERROR;
}

// Hundreds of reconfigurations, mode changes, stops and restarts from one
// thread against a capture loop at full speed on another, on both framings;
// then closes while a capture call waits. Every call must return a defined
// status and the stream must come out of it whole.
TEST_F(Camera, SetUpCallsFromAnotherThreadAgainstFullSpeedCapture) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        open_board(preset, {640, 480, 1, FORMAT_MODE_RAW});
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);

        std::atomic<bool> stop{false};
        std::atomic<int> calls{0}, odd{0}, framed{0};
        std::atomic<Uint32> lastOdd{0};
        std::thread pump([&] {
            while (!stop.load()) {
                const Uint32 r = Senvora_captureImage(cam);
                calls++;
                if (r >= 1 && r <= 255) framed++;
                if (r == USB_CAMERA_CAPTURE_BUSY_ERROR) std::this_thread::yield();
                if (!allowed_overlap_result(r)) {
                    odd++;
                    lastOdd = r;
                }
                // The queue is read on this thread only; frames are released
                // unread (their memory may be replaced by a reconfiguration).
                Senvora_flush(cam);
            }
        });

        int refused = 0;
        for (int i = 0; i < 300; i++) {
            SenvoraCfg c = cfg;
            c.u32Width = i % 2 ? 320 : 640;
            c.u32Height = i % 2 ? 240 : 480;
            Uint32 r = Senvora_setCamCfg(cam, &c);
            ASSERT_TRUE(r == 0 || r == USB_CAMERA_CAPTURE_BUSY_ERROR) << Senvora_statusText(r);
            refused += r != 0;
            if (i % 10 == 5) {
                r = Senvora_setMode(cam, kContinuous);
                ASSERT_TRUE(r == 0 || r == USB_CAMERA_CAPTURE_BUSY_ERROR) << Senvora_statusText(r);
            }
            if (i % 25 == 10) {
                r = Senvora_endCaptureImage(cam);
                ASSERT_TRUE(r == 0 || r == USB_CAMERA_CAPTURE_BUSY_ERROR) << Senvora_statusText(r);
                r = Senvora_beginCaptureImage(cam);
                ASSERT_TRUE(r == 0 || r == USB_CAMERA_CAPTURE_BUSY_ERROR) << Senvora_statusText(r);
            }
        }
        // Back to the open geometry and a fresh start (a reconfiguration
        // stops the board's stream), then the capture thread must get frames
        // again: however the set-up calls fell between its frames on this
        // machine, it comes out of them capturing.
        Uint32 r;
        while ((r = Senvora_setCamCfg(cam, &cfg)) == USB_CAMERA_CAPTURE_BUSY_ERROR) std::this_thread::yield();
        ASSERT_EQ(r, 0u);
        while ((r = Senvora_endCaptureImage(cam)) == USB_CAMERA_CAPTURE_BUSY_ERROR) std::this_thread::yield();
        ASSERT_EQ(r, 0u);
        while ((r = Senvora_beginCaptureImage(cam)) == USB_CAMERA_CAPTURE_BUSY_ERROR) std::this_thread::yield();
        ASSERT_EQ(r, 0u);
        const int before = framed.load();
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (framed.load() == before && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        pump.join();
        EXPECT_EQ(odd.load(), 0) << Senvora_statusText(lastOdd.load());
        EXPECT_GT(framed.load(), before);
        std::printf("[%s] %d capture calls, %d with frames; %d set-up calls refused\n", preset, calls.load(),
                    framed.load(), refused);

        // The stream comes out whole after a restart: frames of the open
        // geometry, by pattern.
        ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        Senvora_flush(cam);
        capture_checked(5);
        fresh_bus();
    }
}

// A close from another thread while a capture call waits for a board that
// has gone silent ends the call and frees the camera, again and again.
TEST_F(Camera, CloseFromAnotherThreadEndsTheCaptureCall) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        for (int i = 0; i < 10; i++) {
            open_board(preset, {160, 120, 1, FORMAT_MODE_RAW}, 0,
                       [](senvora_emu_board_config& bc) { bc.fps = 0.05; });
            ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
            std::atomic<bool> inside{false};
            std::atomic<Uint32> last{0};
            const SenvoraHandle h = cam;
            std::thread pump([&, h] {
                // The first frame comes at once; the next one in 20 s.
                for (int k = 0; k < 10 && Senvora_availableImage(h) == 0; k++) Senvora_captureImage(h);
                inside = true;
                last = Senvora_captureImage(h);
            });
            while (!inside.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * (i % 3)));
            const auto start = Clock::now();
            cam = nullptr;
            EXPECT_EQ(Senvora_close(h), 0u);
            pump.join();
            EXPECT_LT(ms_since(start), 1000);
            EXPECT_EQ(last.load(), Uint32(USB_CAMERA_INTERRUPTED)) << Senvora_statusText(last.load());
            fresh_bus();
        }
    }
}

// Senvora_interruptCapture, a stop and a close from another thread each end
// a capture call waiting on a board that sends nothing, with
// USB_CAMERA_INTERRUPTED, long before the board's next frame (20 s away):
// the wait ends on the request, not on a timeout (a loaded machine may take
// a while to schedule the woken thread, hence the wide bound).
TEST_F(Camera, WaitsEndAtOnce) {
    enum How { Interrupt, Stop, Close };
    for (const char* preset : {"usb2", "usb3"}) {
        for (How how : {Interrupt, Stop, Close}) {
            SCOPED_TRACE(std::string(preset) + " " + std::to_string(int(how)));
            open_board(preset, {160, 120, 1, FORMAT_MODE_RAW}, 0,
                       [](senvora_emu_board_config& bc) { bc.fps = 0.05; });
            ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
            // The first frame comes at once; then the board is silent for 20 s.
            Uint32 r = 0;
            for (int k = 0; k < 10 && Senvora_availableImage(cam) == 0; k++) r = Senvora_captureImage(cam);
            ASSERT_GE(Senvora_availableImage(cam), 1u) << Senvora_statusText(r);
            Senvora_flush(cam);

            std::atomic<bool> inside{false};
            std::atomic<Uint32> result{0};
            std::atomic<long long> ended{0};
            const auto t0 = Clock::now();
            const SenvoraHandle h = cam;
            std::thread pump([&, h] {
                inside = true;
                result = Senvora_captureImage(h);
                ended = ms_since(t0);
            });
            while (!inside.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well inside its wait
            const long long asked = ms_since(t0);
            if (how == Interrupt) Senvora_interruptCapture(cam);
            if (how == Stop) {
                EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
            }
            if (how == Close) {
                cam = nullptr;
                EXPECT_EQ(Senvora_close(h), 0u);
            }
            pump.join();
            EXPECT_EQ(result.load(), Uint32(USB_CAMERA_INTERRUPTED)) << Senvora_statusText(result.load());
            EXPECT_LT(ended.load() - asked, 2000);
            if (how == Interrupt) {
                // Consumed by the call it ended: capture goes on.
                std::thread again([&] { result = Senvora_captureImage(cam); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                Senvora_interruptCapture(cam);
                again.join();
                EXPECT_EQ(result.load(), Uint32(USB_CAMERA_INTERRUPTED));
                EXPECT_STREQ(Senvora_statusText(USB_CAMERA_INTERRUPTED), "USB_CAMERA_INTERRUPTED");
            }
            fresh_bus();
        }
    }
}

// In trigger mode with no trigger, every single-frame call waits its own
// timeout, not the first call's; an interrupt ends the wait.
TEST_F(Camera, EachSingleFrameWaitsItsOwnTimeout) {
    open_board("usb2");
    ASSERT_EQ(Senvora_setMode(cam, kExternalTrigger), 0u);
    for (int timeout : {1500, 200, 200, 600}) {
        SCOPED_TRACE(timeout);
        const SenvoraOutData* f = nullptr;
        const auto start = Clock::now();
        EXPECT_EQ(Senvora_getSingleFrame(cam, f, timeout), Uint32(USB_CAMERA_USB_TIMEOUT_ERROR));
        const long long took = ms_since(start);
        EXPECT_GE(took, timeout - 50);
        EXPECT_LT(took, timeout + 700);
    }
    std::atomic<Uint32> result{0};
    const auto t0 = Clock::now();
    std::atomic<long long> ended{0};
    std::thread waiter([&] {
        const SenvoraOutData* f = nullptr;
        result = Senvora_getSingleFrame(cam, f, 20000);
        ended = ms_since(t0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long long asked = ms_since(t0);
    Senvora_interruptCapture(cam);
    waiter.join();
    EXPECT_EQ(result.load(), Uint32(USB_CAMERA_INTERRUPTED));
    EXPECT_LT(ended.load() - asked, 100);
    // A trigger afterwards still gives its frame.
    ASSERT_EQ(Senvora_softTrigger(cam), 0u);
    const SenvoraOutData* f = nullptr;
    ASSERT_EQ(Senvora_getSingleFrame(cam, f, 1500), 0u);
    check_and_release();
}

// A JPEG frame of whole header packets that lacks its end marker is dropped
// and counted lost once; the frames after it are delivered as they were sent,
// none glued onto it.
TEST_F(Camera, HeaderJpegWithoutEndMarkerCostsOnlyItself) {
    open_board("usb3", {320, 240, 2, FORMAT_MODE_JPG}, 0,
               [](senvora_emu_board_config& bc) { bc.source = SENVORA_EMU_SOURCE_CALLER; });
    constexpr size_t kPayload = 16384 - 16;
    auto jpeg = [](size_t n, uint8_t seed, bool end) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) v[i] = uint8_t((i * 7 + seed) % 250);  // never 0xFF
        v[0] = 0xFF;
        v[1] = 0xD8;
        if (end) {
            v[n - 2] = 0xFF;
            v[n - 1] = 0xD9;
        }
        return v;
    };
    const std::vector<std::vector<uint8_t>> sent = {jpeg(5000, 1, true), jpeg(2 * kPayload, 2, false),
                                                    jpeg(7000, 3, true), jpeg(3 * kPayload, 4, true),
                                                    jpeg(3000, 5, true)};
    for (const auto& v : sent) ASSERT_EQ(senvora_emu_board_push_frame(board, v.data(), v.size()), 0);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    std::vector<std::vector<uint8_t>> got;
    for (int calls = 0; calls < 40 && got.size() < 4; calls++) {
        const Uint32 r = Senvora_captureImage(cam);
        ASSERT_NE(r, Uint32(USB_CAMERA_USB_TASK_ERROR));
        const SenvoraOutData* f = nullptr;
        while (Senvora_readImage(cam, f) == 0) {
            got.emplace_back(f->pu8ImageData, f->pu8ImageData + f->stImagePara.u32Size);
            Senvora_del(cam);
        }
        if (r == USB_CAMERA_USB_TIMEOUT_ERROR) break;
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0] == sent[0]);
    EXPECT_TRUE(got[1] == sent[2]) << "size " << got[1].size();
    EXPECT_TRUE(got[2] == sent[3]) << "size " << got[2].size();
    EXPECT_TRUE(got[3] == sent[4]) << "size " << got[3].size();
    SenvoraStreamStats st{};
    st.u32Size = sizeof st;
    ASSERT_EQ(Senvora_getStreamStats(cam, &st), 0u);
    EXPECT_EQ(st.u64FramesDelivered, 4u);
    EXPECT_EQ(st.u64FramesLost, 1u);
}

}  // namespace
