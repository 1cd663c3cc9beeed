// How a stream starts and ends, as a caller sees it: a board that does not
// take the start requests, an unplug during the single-frame calls, and the
// first triggered frame after free-running capture.
#include "capture_emu.h"

#include <thread>

using namespace capture_emu;

namespace {

constexpr int kExternalTrigger = 1;
constexpr int kContinuous = 2;

// A board that holds a start request unanswered: beginCapture reports that
// request's failure at its timeout, leaves nothing queued and starts
// normally once the board answers again. The request's own timeout is 1 s;
// the bound only tells an answer from a hang or a retry without end (a
// sanitizer build on two busy CPUs took 2.9 s).
TEST_F(Camera, BeginCaptureReportsTheFailingStartRequest) {
    struct Case {
        const char* preset;
        int request;  // the start request the board holds
    } cases[] = {{"usb2", 0xD7}, {"usb3", 0xA1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.preset);
        fresh_bus();
        open_board(k.preset);
        ASSERT_EQ(senvora_emu_board_hold_control(board, 1, k.request), 0);
        const auto start = Clock::now();
        EXPECT_EQ(Senvora_beginCaptureImage(cam), Uint32(USB_CAMERA_VR_COMMAND_ERROR));
        EXPECT_LT(ms_since(start), 10000);
        senvora_emu_stream_state st{};
        senvora_emu_board_stream_state(board, &st);
        EXPECT_EQ(st.urbs_pending, 0u);
        EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        capture_checked(2);
    }
}

// An unplug while getSingleFrame waits reports the disconnect, in both
// modes, well before the call's own time limit.
TEST_F(Camera, UnplugDuringSingleFrameReportsTheDisconnect) {
    for (int mode : {kExternalTrigger, kContinuous}) {
        SCOPED_TRACE(mode);
        fresh_bus();
        open_board("usb2");
        ASSERT_EQ(Senvora_setMode(cam, mode), 0u);
        // Nothing streams before the unplug (triggered: nothing is triggered).
        ASSERT_EQ(senvora_emu_board_bulk_fault(board, SENVORA_EMU_BULK_HOLD, 0, 10000), 0);
        std::thread unplug([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            senvora_emu_board_unplug(board);
        });
        const SenvoraOutData* f = reinterpret_cast<const SenvoraOutData*>(1);
        const auto start = Clock::now();
        EXPECT_EQ(Senvora_getSingleFrame(cam, f, 4000), Uint32(USB_CAMERA_DEVICE_GONE_ERROR));
        EXPECT_LT(ms_since(start), 3000);
        unplug.join();
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(Senvora_close(cam), 0u);
        cam = nullptr;
    }
}

// Trigger mode right after free-running capture: the first triggered frame
// is a fresh, whole frame, not the stream's unfinished frame glued to it
// (with force-read too, which would deliver such a frame).
TEST_F(Camera, FirstTriggeredFrameAfterStreamingIsWhole) {
    for (bool forceRead : {false, true}) {
        SCOPED_TRACE(forceRead);
        fresh_bus();
        open_board("usb2", Geometry{320, 240});
        if (forceRead) Senvora_enableForceRead(cam);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        const std::vector<uint32_t> streamed = capture_checked(3);
        ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);
        ASSERT_EQ(Senvora_setMode(cam, kExternalTrigger), 0u);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(Senvora_softTrigger(cam), 0u);
            const SenvoraOutData* f = nullptr;
            ASSERT_EQ(Senvora_getSingleFrame(cam, f, 1500), 0u) << "triggered frame " << i;
            ASSERT_NE(f, nullptr);
            EXPECT_GT(check_and_release(), streamed.back());
        }
    }
}

}  // namespace
