// Trigger and single-frame modes on emulated boards: mode selection and its
// CPLD writes, boards without support, triggered frames, timeouts, the
// continuous single frame, and shot.
#include "capture_emu.h"

#include <thread>

using namespace capture_emu;

namespace {

constexpr int kExternalTrigger = 1;
constexpr int kContinuous = 2;

TEST_F(Camera, ContinuousModeWritesTheCpld) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        open_board(preset);
        senvora_emu_board_log_clear(board);
        EXPECT_EQ(Senvora_setMode(cam, kContinuous), 0u);
        EXPECT_EQ(cpld_writes(board, 3), (std::vector<uint8_t>{0xC0, 0x40}));
        EXPECT_EQ(cpld_writes(board, 8), (std::vector<uint8_t>{0x00}));
        fresh_bus();
    }
}

// USB 3 boards and USB 2 boards with an old CPLD take no single frames.
TEST_F(Camera, BoardsWithoutSingleFrameSupport) {
    for (const char* preset : {"usb3", "usb2b"}) {
        SCOPED_TRACE(preset);
        open_board(preset);
        EXPECT_EQ(Senvora_setMode(cam, kExternalTrigger), Uint32(USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR));
        EXPECT_EQ(Senvora_softTrigger(cam), Uint32(USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR));
        EXPECT_EQ(Senvora_isFrameReady(cam), Uint32(USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR));
        fresh_bus();
    }
}

TEST_F(Camera, TriggeredFrames) {
    open_board("usb2");
    senvora_emu_board_log_clear(board);
    ASSERT_EQ(Senvora_setMode(cam, kExternalTrigger), 0u);
    EXPECT_EQ(cpld_writes(board, 8), (std::vector<uint8_t>{0x81, 0x80}));
    senvora_emu_stream_state st{};
    senvora_emu_board_stream_state(board, &st);
    EXPECT_EQ(st.trigger_mode, 1u);

    std::vector<uint32_t> numbers;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // A software trigger, then an external one.
        if (i % 2 == 0)
            ASSERT_EQ(Senvora_softTrigger(cam), 0u);
        else
            ASSERT_EQ(senvora_emu_board_trigger(board), 0);
        const SenvoraOutData* f = nullptr;
        ASSERT_EQ(Senvora_getSingleFrame(cam, f, 1500), 0u);
        ASSERT_NE(f, nullptr);
        numbers.push_back(check_and_release());
    }
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_LT(numbers[1], numbers[2]);
    // No 0xA1/0xA2 and no free-running start on the way.
    EXPECT_TRUE(requests(board, 0xA1).empty());
}

TEST_F(Camera, TriggeredFrameTimesOut) {
    open_board("usb2");
    ASSERT_EQ(Senvora_setMode(cam, kExternalTrigger), 0u);
    for (int i = 0; i < 2; i++) {
        const SenvoraOutData* f = reinterpret_cast<const SenvoraOutData*>(1);
        const auto start = Clock::now();
        EXPECT_EQ(Senvora_getSingleFrame(cam, f, 200), Uint32(USB_CAMERA_USB_TIMEOUT_ERROR));
        const long long took = ms_since(start);
        EXPECT_GE(took, 150);
        EXPECT_LT(took, 3000);
        EXPECT_EQ(Senvora_availableImage(cam), 0u);
    }
    // Transfers left armed by the timeouts are reused for the next frame.
    ASSERT_EQ(Senvora_softTrigger(cam), 0u);
    const SenvoraOutData* f = nullptr;
    ASSERT_EQ(Senvora_getSingleFrame(cam, f, 200), 0u);
    check_and_release();
    senvora_emu_stream_state st{};
    senvora_emu_board_stream_state(board, &st);
    EXPECT_EQ(st.urbs_pending, 0u);
}

TEST_F(Camera, IsFrameReadyReportsRegisterNine) {
    open_board("usb2");
    ASSERT_EQ(Senvora_setMode(cam, kExternalTrigger), 0u);
    ASSERT_EQ(senvora_emu_board_cpld_write(board, 9, 1), 0);
    EXPECT_EQ(Senvora_isFrameReady(cam), 1u);
    ASSERT_EQ(senvora_emu_board_cpld_write(board, 9, 0), 0);
    EXPECT_EQ(Senvora_isFrameReady(cam), 0u);
}

// In continuous mode getSingleFrame restarts capture, waits for one frame
// and stops again; the frame stays queued until del.
TEST_F(Camera, ContinuousSingleFrame) {
    open_board("usb2");
    ASSERT_EQ(Senvora_setMode(cam, kContinuous), 0u);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(1);
    for (int i = 0; i < 2; i++) {
        const SenvoraOutData* f = nullptr;
        ASSERT_EQ(Senvora_getSingleFrame(cam, f, 1500), 0u);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Senvora_availableImage(cam), 1u);
        EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));  // stopped again
        check_and_release();
    }
}

// With no data coming the continuous single frame gives up once its time
// is up, although each transfer would wait 5 s.
TEST_F(Camera, ContinuousSingleFrameTimeLimit) {
    open_board("usb2");
    senvora_emu_board_bulk_fault(board, SENVORA_EMU_BULK_HOLD, 1, 4000);
    const SenvoraOutData* f = reinterpret_cast<const SenvoraOutData*>(1);
    const auto start = Clock::now();
    EXPECT_EQ(Senvora_getSingleFrame(cam, f, 300), Uint32(USB_CAMERA_READ_EMPTY_ERROR));
    EXPECT_EQ(f, nullptr);
    const long long took = ms_since(start);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 3500);  // not the 4 s hold nor the 5 s transfer timeout
}

TEST_F(Camera, ShotTwice) {
    open_board("usb2");
    for (int i = 0; i < 2; i++) {
        const Uint32 r = Senvora_shot(cam);
        EXPECT_GE(r, 1u);
        EXPECT_LE(r, 255u) << Senvora_statusText(r);
    }
    EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));
    EXPECT_GE(Senvora_availableImage(cam), 2u);
    check_and_release();
    check_and_release();
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(2);
}

}  // namespace
