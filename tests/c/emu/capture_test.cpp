// Free-running capture on emulated boards: frames intact per board kind and
// format, the start/stop requests, transfer sizes, stream faults, unplug,
// and stopping at awkward moments (run under ASan for the ring's lifetime).
#include "capture_emu.h"

#include <algorithm>
#include <string>
#include <thread>

using namespace capture_emu;

namespace {

struct StreamCase {
    const char* preset;
    Geometry geometry;
};

class CaptureFormats : public Camera, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(CaptureFormats, FramesArriveIntact) {
    open_board(GetParam().preset, GetParam().geometry);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    // The first frame after the start is not a counter gap, and every frame
    // matches the board's pattern byte for byte.
    capture_checked(8);
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, CaptureFormats,
    ::testing::Values(StreamCase{"usb2", {640, 480, 1, FORMAT_MODE_RAW}},
                      StreamCase{"usb2", {320, 240, 2, FORMAT_MODE_RAW}},
                      StreamCase{"usb2", {333, 77, 1, FORMAT_MODE_YUV}},  // last packet padded
                      StreamCase{"usb2", {200, 100, 2, FORMAT_MODE_MON_D}},
                      StreamCase{"usb3", {640, 480, 1, FORMAT_MODE_RAW}},
                      StreamCase{"usb3", {333, 77, 1, FORMAT_MODE_RGB}},
                      StreamCase{"usb3", {200, 100, 2, FORMAT_MODE_RAW_D}},
                      StreamCase{"usb3m", {640, 480, 1, FORMAT_MODE_RAW}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
        const Geometry& g = info.param.geometry;
        return std::string(info.param.preset) + "_" + std::to_string(g.width) + "x" + std::to_string(g.height) +
               "x" + std::to_string(g.pixel_bytes) + "_fmt" + std::to_string(int(g.format));
    });

TEST_F(Camera, CaptureBeforeBeginIsRefused) {
    open_board("usb2");
    EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));
}

TEST_F(Camera, JpegFramesAreTrimmedToTheirMarkers) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        open_board(preset, {320, 240, 1, FORMAT_MODE_JPG},
                   0, [](senvora_emu_board_config& c) { c.source = SENVORA_EMU_SOURCE_JPEG; });
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        int frames = 0;
        for (int calls = 0; frames < 5 && calls < 100; calls++) {
            const Uint32 r = Senvora_captureImage(cam);
            ASSERT_LE(r, 255u) << Senvora_statusText(r);
            const SenvoraOutData* f = nullptr;
            while (Senvora_readImage(cam, f) == 0) {
                const Uint32 n = f->stImagePara.u32Size;
                ASSERT_GE(n, 4u);
                EXPECT_EQ(f->pu8ImageData[0], 0xFF);
                EXPECT_EQ(f->pu8ImageData[1], 0xD8);
                EXPECT_EQ(f->pu8ImageData[n - 2], 0xFF);
                EXPECT_EQ(f->pu8ImageData[n - 1], 0xD9);
                Senvora_del(cam);
                frames++;
            }
        }
        EXPECT_GE(frames, 5);
        fresh_bus();
    }
}

TEST_F(Camera, BeginTwiceDoesNothingTheSecondTime) {
    open_board("usb3");
    senvora_emu_board_log_clear(board);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    const size_t afterFirst = senvora_emu_board_log_count(board);
    EXPECT_EQ(requests(board, 0xA1).size(), 1u);
    EXPECT_EQ(cpld_writes(board, 3), (std::vector<uint8_t>{0xC0, 0x40, 0x00}));
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    EXPECT_EQ(senvora_emu_board_log_count(board), afterFirst);
    senvora_emu_stream_state st{};
    senvora_emu_board_stream_state(board, &st);
    EXPECT_LE(st.urbs_pending, 32u);
    capture_checked(2);
}

// Stream start/stop requests by board kind: USB 2 boards get neither, a USB 3
// board on a SuperSpeed link (type 3) both, one on a high-speed link (type 4)
// only the start.
TEST_F(Camera, StreamRequestsByBoardType) {
    struct Case { const char* preset; uint32_t speed; size_t starts; size_t stops; };
    const Case cases[] = {{"usb2", 480, 0, 0}, {"usb3", 5000, 1, 1}, {"usb3", 480, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " at " + std::to_string(c.speed));
        open_board(c.preset, {}, 0, [&](senvora_emu_board_config& bc) { bc.speed = c.speed; });
        senvora_emu_board_log_clear(board);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        capture_checked(1);
        EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
        EXPECT_EQ(requests(board, 0xA1).size(), c.starts);
        EXPECT_EQ(requests(board, 0xA2).size(), c.stops);
        EXPECT_EQ(cpld_writes(board, 3), (std::vector<uint8_t>{0xC0, 0x40, 0x00, 0xC0, 0x40}));
        fresh_bus();
    }
}

// The transfer length follows u32TransLvl: 0 keeps 131072 bytes, 64 gives
// 131072 too, 1 gives 2048. Seen from the board as bytes per completed URB.
TEST_F(Camera, TransferLengthFollowsTransLvl) {
    struct Case { uint32_t level; double minPerUrb; double maxPerUrb; };
    const Case cases[] = {{0, 65536, 131072}, {64, 65536, 131072}, {1, 1024, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        open_board("usb2", {}, c.level);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        capture_checked(3);
        Senvora_endCaptureImage(cam);
        senvora_emu_stream_state st{};
        senvora_emu_board_stream_state(board, &st);
        ASSERT_GT(st.urbs_completed, 0u);
        const double perUrb = double(st.bytes_sent) / double(st.urbs_completed);
        EXPECT_GE(perUrb, c.minPerUrb);
        EXPECT_LE(perUrb, c.maxPerUrb);
        fresh_bus();
    }
}

// Every transfer level streams intact frames on both framings: header
// boards round a level's transfer up to whole 16 KiB packets, since each
// transfer must start on a packet.
TEST_F(Camera, EveryTransferLevelOnBothFramings) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        open_board(preset, {320, 240, 1, FORMAT_MODE_RAW});
        for (uint32_t level = 0; level <= 128; level++) {
            SCOPED_TRACE(level);
            cfg.u32TransLvl = level;
            ASSERT_EQ(Senvora_setCamCfg(cam, &cfg), 0u);
            ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
            capture_checked(2);
            ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);
            if (HasFailure()) break;
        }
        fresh_bus();
    }
}

// Level 0 after another level means 131072-byte transfers again.
TEST_F(Camera, TransferLevelZeroAfterAnother) {
    open_board("usb2", {}, 0);
    for (uint32_t level : {1u, 0u}) {
        cfg.u32TransLvl = level;
        ASSERT_EQ(Senvora_setCamCfg(cam, &cfg), 0u);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        capture_checked(1);
        ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);
    }
    const senvora_emu_stream_state before = [&] {
        senvora_emu_stream_state st{};
        senvora_emu_board_stream_state(board, &st);
        return st;
    }();
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(3);
    Senvora_endCaptureImage(cam);
    senvora_emu_stream_state st{};
    senvora_emu_board_stream_state(board, &st);
    const double perUrb = double(st.bytes_sent - before.bytes_sent) / double(st.urbs_completed - before.urbs_completed);
    EXPECT_GT(perUrb, 65536.0);
    SenvoraCfg got{};
    ASSERT_EQ(Senvora_getSensorCfg(cam, &got), 0u);
    EXPECT_EQ(got.u32TransLvl, 0u);
}

TEST_F(Camera, ZeroLengthCompletionsAreSkipped) {
    open_board("usb2");
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(1);
    senvora_emu_board_bulk_fault(board, SENVORA_EMU_BULK_ZERO_LENGTH, 5, 0);
    capture_checked(3);
}

TEST_F(Camera, CounterGapIsReportedAndTheFrameKept) {
    open_board("usb2");
    senvora_emu_board_stream_fault(board, SENVORA_EMU_STREAM_COUNTER_GAP, 3, 1, 2);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    int gaps = 0;
    std::vector<uint32_t> seen;
    for (int calls = 0; seen.size() < 6 && calls < 60; calls++) {
        const Uint32 r = Senvora_captureImage(cam);
        if (r == USB_CAMERA_FRAME_INDEX_ERROR)
            gaps++;
        else
            ASSERT_LE(r, 255u) << Senvora_statusText(r);
        while (Senvora_availableImage(cam) > 0) seen.push_back(check_and_release());
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_NE(std::find(seen.begin(), seen.end(), 3u), seen.end());
}

TEST_F(Camera, ShortFrameDroppedOrForced) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        open_board("usb3");
        if (force) Senvora_enableForceRead(cam);
        senvora_emu_board_stream_fault(board, SENVORA_EMU_STREAM_TRUNCATE, 2, 1, 100);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        int lenErrors = 0, shortFrames = 0;
        std::vector<uint32_t> good;
        for (int calls = 0; good.size() < 4 && calls < 60; calls++) {
            testing::internal::CaptureStdout();
            const Uint32 r = Senvora_captureImage(cam);
            const std::string out = testing::internal::GetCapturedStdout();
            if (r == USB_CAMERA_DATA_LEN_ERROR) {
                lenErrors++;
                EXPECT_EQ(out, force ? "" : "USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:307100\n");
            } else {
                ASSERT_LE(r, 255u) << Senvora_statusText(r);
            }
            const SenvoraOutData* f = nullptr;
            while (Senvora_readImage(cam, f) == 0) {
                if (f->stImagePara.u32Size == 640 * 480 - 100) {
                    shortFrames++;
                    EXPECT_EQ(pattern_number(f), 2u);
                    Senvora_del(cam);
                } else {
                    good.push_back(check_and_release());
                }
            }
        }
        EXPECT_EQ(lenErrors, 1);
        EXPECT_EQ(shortFrames, force ? 1 : 0);
        EXPECT_EQ(std::find(good.begin(), good.end(), 2u), good.end());
        fresh_bus();
    }
}

// A stalled endpoint stops the stream: capture returns what it has, later
// captures are refused until the stream is restarted.
TEST_F(Camera, StallStopsUntilRestart) {
    open_board("usb2");
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(1);
    senvora_emu_board_bulk_fault(board, SENVORA_EMU_BULK_STALL, 1, 0);
    Uint32 r = 0;
    for (int i = 0; i < 20 && r != USB_CAMERA_USB_TASK_ERROR; i++) r = Senvora_captureImage(cam);
    EXPECT_EQ(r, Uint32(USB_CAMERA_USB_TASK_ERROR));
    EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));
    EXPECT_EQ(Senvora_beginCaptureImage(cam), 0u);  // still counts as started: nothing happens
    EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
    // The frame the stall cut short is dropped at the restart.
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(3);
}

// Unplugging the board while a capture waits for data: the pending capture
// reports the disconnect, later ones the stopped stream (as loops written
// for it expect), and stopping does not hang.
TEST_F(Camera, UnplugDuringCapture) {
    open_board("usb2", {}, 0, [](senvora_emu_board_config& c) { c.fps = 2; });
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    std::thread unplug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        senvora_emu_board_unplug(board);
    });
    const auto start = Clock::now();
    Uint32 r = 0;
    while (r <= 255 && ms_since(start) < 5000) r = Senvora_captureImage(cam);
    unplug.join();
    EXPECT_EQ(r, Uint32(USB_CAMERA_DEVICE_GONE_ERROR));
    EXPECT_LT(ms_since(start), 3000);
    EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));
    const auto stop = Clock::now();
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
    EXPECT_EQ(Senvora_beginCaptureImage(cam), Uint32(USB_CAMERA_DEVICE_GONE_ERROR));
    EXPECT_EQ(Senvora_captureImage(cam), Uint32(USB_CAMERA_USB_TASK_ERROR));
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
    EXPECT_LT(ms_since(stop), 3000);
}

// Stopping with transfers in every state (data arriving, none arriving)
// must leave nothing in flight: restarting streams intact frames again.
TEST_F(Camera, StopWhileStreamingAndWhileStarved) {
    open_board("usb2");
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        capture_checked(2);  // restarts at a frame boundary: no glued frame
        EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);  // mid-stream
    }
    senvora_emu_board_bulk_fault(board, SENVORA_EMU_BULK_HOLD, 1, 3000);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stop = Clock::now();
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);  // every transfer still waiting
    EXPECT_LT(ms_since(stop), 2500);  // well before the 3 s hold ends
    senvora_emu_stream_state st{};
    senvora_emu_board_stream_state(board, &st);
    EXPECT_EQ(st.urbs_pending, 0u);
}

}  // namespace
