// Trigger and single-frame modes on emulated boards: mode selection and its
// CPLD writes, boards without support, triggered frames, timeouts, the
// continuous single frame, and shot.
#include "capture_emu.h"

#include <functional>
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
    // The ring stays armed for the next trigger until capture is ended.
    senvora_emu_stream_state st{};
    senvora_emu_board_stream_state(board, &st);
    EXPECT_EQ(st.urbs_pending, 32u);
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
    senvora_emu_board_stream_state(board, &st);
    EXPECT_EQ(st.urbs_pending, 0u);
}

senvora_emu_stream_state stream_state(senvora_emu_board* b) {
    senvora_emu_stream_state st{};
    senvora_emu_board_stream_state(b, &st);
    return st;
}

// Polls cond every millisecond for at most 10 s.
bool wait_until(const std::function<bool()>& cond) {
    const auto start = Clock::now();
    while (!cond()) {
        if (ms_since(start) > 10000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A frame triggered while no single-frame call runs is kept: the board sends
// it into the transfers left armed, and the next call delivers it, whole and
// in order. Cases: two triggers before the first call (the second frame
// follows the first in the same transfer); a trigger after a call, sent
// completely before the next one; a frame longer than the whole ring
// (2048-byte transfers) that the board is still sending when a call runs out
// of time, finished by the next call.
TEST_F(Camera, TriggeredFramesBetweenCallsAreKept) {
    open_board("usb2");
    ASSERT_EQ(Senvora_setMode(cam, kExternalTrigger), 0u);
    ASSERT_EQ(senvora_emu_board_trigger(board), 0);
    ASSERT_EQ(senvora_emu_board_trigger(board), 0);
    const SenvoraOutData* f = nullptr;
    ASSERT_EQ(Senvora_getSingleFrame(cam, f, 1500), 0u);
    const uint32_t first = check_and_release();
    ASSERT_EQ(Senvora_getSingleFrame(cam, f, 1500), 0u) << "the second triggered frame was dropped";
    EXPECT_EQ(check_and_release(), first + 1);

    const uint64_t sent = stream_state(board).frames_sent;
    ASSERT_EQ(senvora_emu_board_trigger(board), 0);
    ASSERT_TRUE(wait_until([&] { return stream_state(board).frames_sent == sent + 1; }))
        << "no transfer was armed between the calls";
    ASSERT_EQ(Senvora_getSingleFrame(cam, f, 1500), 0u);
    EXPECT_EQ(check_and_release(), first + 2);
    // A caller that did not release the frame gets the next one all the same.
    ASSERT_EQ(senvora_emu_board_trigger(board), 0);
    ASSERT_EQ(Senvora_getSingleFrame(cam, f, 1500), 0u);
    ASSERT_EQ(senvora_emu_board_trigger(board), 0);
    ASSERT_EQ(Senvora_getSingleFrame(cam, f, 1500), 0u);
    EXPECT_EQ(check_and_release(), first + 4);
    EXPECT_EQ(Senvora_availableImage(cam), 0u);
    SenvoraStreamStats stats{};
    stats.u32Size = sizeof stats;
    ASSERT_EQ(Senvora_getStreamStats(cam, &stats), 0u);
    EXPECT_EQ(stats.u64FramesLost, 0u);
    fresh_bus();

    open_board("usb2", Geometry{}, 1);
    ASSERT_EQ(Senvora_setMode(cam, kExternalTrigger), 0u);
    EXPECT_EQ(Senvora_getSingleFrame(cam, f, 50), Uint32(USB_CAMERA_USB_TIMEOUT_ERROR));
    const uint64_t bytes = stream_state(board).bytes_sent;
    ASSERT_EQ(senvora_emu_board_trigger(board), 0);
    // The board fills every armed transfer, 64 KiB of a 300 KiB frame.
    ASSERT_TRUE(wait_until([&] {
        const senvora_emu_stream_state st = stream_state(board);
        return st.urbs_pending == 0 && st.bytes_sent > bytes;
    }));
    ASSERT_EQ(Senvora_getSingleFrame(cam, f, 5000), 0u) << "the frame on its way was cut";
    check_and_release();
    ASSERT_EQ(Senvora_getStreamStats(cam, &stats), 0u);
    EXPECT_EQ(stats.u64FramesLost, 0u);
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
