// Stream statistics on emulated boards: in every fault scenario the frames the
// board accounts for (those it sent, plus, on marker boards, those its frame
// counter says it produced and never sent) equal the frames the library
// delivered plus those it counted lost, frame for frame, and each loss sits
// under its cause.
#include "capture_emu.h"

#include <atomic>
#include <thread>

using namespace capture_emu;

namespace {

// How a row ends: the board falls idle and everything is drained; its
// endpoint stalls; it is unplugged with frames in flight (the host stopped
// reading, so frames wait in completed transfers), or unplugged while it
// streams at full speed (a transfer is being filled, ends of frames in it).
enum class End { Drain, Stall, Unplug, UnplugStreaming };

// Which loss counter a scenario must fill (the others may stay 0).
// kGapOnly: no loss but the board's own, when the host paused long enough
// for it to overflow (counter gaps), which a loaded machine may make.
enum Cause : unsigned { kNone = 0, kGap = 1, kQueue = 2, kLength = 4, kResync = 8, kGapOnly = 16 };

struct Scenario {
    const char* name;
    const char* preset;
    double fps;                 // 0: as fast as the host takes data
    int faultKind;              // SENVORA_EMU_STREAM_*, or -1
    uint32_t faultParam;
    uint32_t extraCounted;      // counter values the fault skips (marker boards)
    bool slowHost;              // reads rarely: the board overflows; holds its frames until the queue has
    uint32_t holdMs;            // the board sends nothing this long after 20 frames (0: no hold)
    End end;
    unsigned causes;            // counters that must be above 0
    bool interrupted = false;   // another thread interrupts the capture calls all along
};

const Scenario kScenarios[] = {
    {"usb2_500fps_slow_host", "usb2", 500, -1, 0, 0, true, 0, End::Drain, kGap | kQueue},
    {"usb3_500fps_slow_host", "usb3", 500, -1, 0, 0, true, 0, End::Drain, kQueue},
    {"usb2_counter_gap", "usb2", 0, SENVORA_EMU_STREAM_COUNTER_GAP, 2, 2, false, 0, End::Drain, kGap},
    {"usb3m_counter_gap", "usb3m", 0, SENVORA_EMU_STREAM_COUNTER_GAP, 3, 3, false, 0, End::Drain, kGap},
    {"usb2_truncated", "usb2", 0, SENVORA_EMU_STREAM_TRUNCATE, 100, 0, false, 0, End::Drain, kLength},
    {"usb3_truncated", "usb3", 0, SENVORA_EMU_STREAM_TRUNCATE, 100, 0, false, 0, End::Drain, kLength},
    {"usb2_oversized", "usb2", 0, SENVORA_EMU_STREAM_OVERSIZE, 100, 0, false, 0, End::Drain, kLength},
    {"usb2_oversized_far", "usb2", 0, SENVORA_EMU_STREAM_OVERSIZE, 200000, 0, false, 0, End::Drain, kResync},
    {"usb3_oversized", "usb3", 0, SENVORA_EMU_STREAM_OVERSIZE, 100, 0, false, 0, End::Drain, kLength},
    {"usb2_misframed", "usb2", 0, SENVORA_EMU_STREAM_MISFRAME, 0, 0, false, 0, End::Drain, kGap | kLength},
    {"usb3_misframed", "usb3", 0, SENVORA_EMU_STREAM_MISFRAME, 0, 0, false, 0, End::Drain, kLength},
    {"usb2_timeout", "usb2", 200, -1, 0, 0, false, 5600, End::Drain, kNone},
    {"usb3_timeout", "usb3", 200, -1, 0, 0, false, 5600, End::Drain, kNone},
    {"usb2_stall", "usb2", 200, -1, 0, 0, false, 0, End::Stall, kNone},
    {"usb3_stall", "usb3", 200, -1, 0, 0, false, 0, End::Stall, kNone},
    {"usb2_unplug", "usb2", 200, -1, 0, 0, false, 0, End::Unplug, kGapOnly},
    {"usb3_unplug", "usb3", 200, -1, 0, 0, false, 0, End::Unplug, kGapOnly},
    {"usb2_unplug_streaming", "usb2", 0, -1, 0, 0, false, 0, End::UnplugStreaming, kNone},
    {"usb3_unplug_streaming", "usb3", 0, -1, 0, 0, false, 0, End::UnplugStreaming, kNone},
    {"usb2_interrupted", "usb2", 0, -1, 0, 0, false, 0, End::Drain, kNone, true},
    {"usb3_interrupted", "usb3", 0, -1, 0, 0, false, 0, End::Drain, kNone, true},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class StreamStats : public Camera, public ::testing::WithParamInterface<Scenario> {
protected:
    SenvoraStreamStats stats() {
        SenvoraStreamStats s{};
        s.u32Size = sizeof s;
        EXPECT_EQ(Senvora_getStreamStats(cam, &s), 0u);
        return s;
    }
    senvora_emu_stream_state board_state() {
        senvora_emu_stream_state st{};
        senvora_emu_board_stream_state(board, &st);
        return st;
    }
    // One capture step; frames are released at once, or (slow host) after
    // a pause, only now and then, and not before the queue has overflowed
    // once: the host keeps every frame until then, so the queue's loss does
    // not depend on how fast this machine runs the library.
    Uint32 step(bool slow, int n) {
        const Uint32 r = Senvora_captureImage(cam);
        if (slow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (n % 8 == 0 && stats().u64LostQueueFull > 0) Senvora_flush(cam);
        } else {
            Senvora_flush(cam);
        }
        return r;
    }
};

TEST_P(StreamStats, SentEqualsDeliveredPlusLost) {
    const Scenario& sc = GetParam();
    open_board(sc.preset, {320, 240, 1, FORMAT_MODE_RAW}, 0,
               [&](senvora_emu_board_config& bc) { bc.fps = sc.fps; });
    if (sc.faultKind >= 0) senvora_emu_board_stream_fault(board, uint32_t(sc.faultKind), 3, 1, sc.faultParam);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    EXPECT_EQ(stats().u64FramesDelivered, 0u);

    int n = 0;
    // 40 frames; with a slow host, until the queue has overflowed and, on a
    // marker board, until the board has had to drop some (its counter shows
    // them).
    const bool marker = std::string(sc.preset) != "usb3";
    std::atomic<unsigned> interruptions{0};
    auto more = [&] {
        const senvora_emu_stream_state st = board_state();
        return st.frames_sent < 40 || (sc.interrupted && interruptions.load() == 0) ||
               (sc.slowHost && (stats().u64LostQueueFull == 0 || (marker && st.frames_dropped == 0)));
    };
    bool held = sc.holdMs == 0;
    // An interrupt ends the capture call it meets (or the next one); the
    // frame in progress goes on in the call after it.
    std::atomic<bool> capturing{true};
    std::thread interrupter;
    if (sc.interrupted)
        interrupter = std::thread([&] {
            while (capturing.load()) {
                Senvora_interruptCapture(cam);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    while (more() && n < 4000) {
        const Uint32 r = step(sc.slowHost, ++n);
        if (r == USB_CAMERA_INTERRUPTED) interruptions++;
        ASSERT_NE(r, Uint32(USB_CAMERA_USB_TASK_ERROR)) << "stream stopped early";
        if (!held && board_state().frames_sent >= 20) {
            senvora_emu_board_bulk_fault(board, SENVORA_EMU_BULK_HOLD, 1, sc.holdMs);
            held = true;
        }
    }
    capturing = false;
    if (interrupter.joinable()) interrupter.join();
    if (sc.interrupted) {
        EXPECT_GT(interruptions.load(), 0u);
        Senvora_captureImage(cam);  // takes a last interrupt still pending, if any
    }

    // A paced board that overflowed still sends the frames its FIFO held as
    // soon as transfers are queued again: what it accounts for is read anew
    // until it has settled. Returns whether the library accounts for all.
    senvora_emu_stream_state st = board_state();
    uint64_t accounted = 0;
    auto settle = [&](bool ended) {
        for (int k = 0; k < 500; k++) {
            const SenvoraStreamStats s = stats();
            st = board_state();
            accounted = st.frames_sent + (marker ? st.frames_dropped + sc.extraCounted : 0);
            if (s.u64FramesDelivered + s.u64FramesLost >= accounted) {
                // Settled: the board sends nothing although the host has
                // transfers queued (or can send no more: the stream ended).
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const senvora_emu_stream_state later = board_state();
                if ((ended || later.urbs_pending > 0) && later.bytes_sent == st.bytes_sent &&
                    later.frames_dropped == st.frames_dropped)
                    return true;
                continue;
            }
            if (step(false, 0) == USB_CAMERA_USB_TASK_ERROR) return false;
        }
        return false;
    };
    bool balanced = false;
    if (sc.end == End::Drain) {
        // The board starts no new frame after the one in progress (it may
        // still send what its FIFO held); capture until everything it sent
        // is accounted for (a capture with nothing left would wait for the
        // transfer timeout).
        senvora_emu_board_set_fps(board, 0.01);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        balanced = settle(false);
    }
    if (sc.end == End::Unplug) {
        // The host stops reading until the board has put several frames
        // into transfers the library has not decoded yet.
        const SenvoraStreamStats s0 = stats();
        const uint64_t seen = s0.u64FramesDelivered + s0.u64FramesLost;
        for (int k = 0; k < 500 && board_state().frames_sent < seen + 8; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(board_state().frames_sent, seen + 8) << "the board sent no frames into the waiting transfers";
    }
    if (sc.end != End::Drain) {
        // Stalled, or unplugged with frames in flight: those the board
        // sent whole are delivered (or counted lost), the one it was
        // cutting is no frame of the stream.
        if (sc.end == End::Stall) senvora_emu_board_bulk_fault(board, SENVORA_EMU_BULK_STALL, 1000000, 0);
        else senvora_emu_board_unplug(board);
        // Until the library has seen the stream end.
        for (int k = 0; k < 1000 && step(false, 0) != USB_CAMERA_USB_TASK_ERROR; k++) {
        }
        balanced = settle(true);
    }
    const SenvoraStreamStats s = stats();
    std::printf("[stats %s] board sent %llu (dropped %llu, skipped %u); delivered %llu, lost %llu "
                "(gap %llu, queue %llu, length %llu, resync %llu, timeout %llu), resyncs %llu\n",
                sc.name, (unsigned long long)st.frames_sent, (unsigned long long)st.frames_dropped,
                sc.extraCounted, (unsigned long long)s.u64FramesDelivered, (unsigned long long)s.u64FramesLost,
                (unsigned long long)s.u64LostCounterGap, (unsigned long long)s.u64LostQueueFull,
                (unsigned long long)s.u64LostBadLength, (unsigned long long)s.u64LostResync,
                (unsigned long long)s.u64LostTimeout, (unsigned long long)s.u64Resyncs);
    EXPECT_TRUE(balanced);
    EXPECT_EQ(s.u64FramesDelivered + s.u64FramesLost, accounted);
    EXPECT_EQ(s.u64FramesLost, s.u64LostCounterGap + s.u64LostQueueFull + s.u64LostBadLength +
                                   s.u64LostResync + s.u64LostTimeout);
    EXPECT_EQ(s.u64Restarts, 0u);
    EXPECT_GT(s.u64BytesReceived, s.u64BytesDelivered);
    EXPECT_EQ(s.u64BytesDelivered, s.u64FramesDelivered * 320 * 240);
    EXPECT_EQ(s.u64FramesEmpty, 0u);
    if (sc.causes & kGap) {
        EXPECT_GT(s.u64LostCounterGap, 0u);
    }
    if (sc.causes & kQueue) {
        EXPECT_GT(s.u64LostQueueFull, 0u);
    }
    if (sc.causes & kLength) {
        EXPECT_GT(s.u64LostBadLength, 0u);
    }
    if (sc.causes & kResync) {
        EXPECT_GT(s.u64LostResync, 0u);
    }
    if (sc.causes == kNone) {
        // No fault of its own: the only losses are frames a paced board had
        // to drop while this machine queued no transfer (its counter shows
        // them on marker boards), each under the counter gap.
        EXPECT_EQ(s.u64FramesLost, marker ? st.frames_dropped : 0u);
        EXPECT_EQ(s.u64LostCounterGap, s.u64FramesLost);
    }
    if (sc.causes == kGapOnly) {
        EXPECT_EQ(s.u64FramesLost, s.u64LostCounterGap);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamStats, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

// The record starts with its size: a shorter record gets the fields that fit
// whole, nothing beyond; a record too short for its own header is refused.
// beginCaptureImage starts the counts afresh; the library's own restarts
// (the continuous single frame) are counted.
TEST_F(Camera, StatsRecordAndRestarts) {
    open_board("usb2");
    EXPECT_EQ(Senvora_getStreamStats(cam, nullptr), Uint32(USB_CAMERA_BUFFER_ERROR));
    SenvoraStreamStats tiny{};
    tiny.u32Size = 4;
    EXPECT_EQ(Senvora_getStreamStats(cam, &tiny), Uint32(USB_CAMERA_BUFFER_ERROR));

    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(3);
    SenvoraStreamStats part;
    std::memset(&part, 0xAB, sizeof part);
    part.u32Size = offsetof(SenvoraStreamStats, u64FramesLost) + 4;  // delivered, and half a field
    ASSERT_EQ(Senvora_getStreamStats(cam, &part), 0u);
    EXPECT_GE(part.u64FramesDelivered, 3u);
    EXPECT_EQ(part.u64FramesLost, 0xABABABABABABABABull);  // not written

    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    SenvoraStreamStats s{};
    s.u32Size = sizeof s;
    ASSERT_EQ(Senvora_getStreamStats(cam, &s), 0u);
    EXPECT_EQ(s.u64FramesDelivered, 0u);
    EXPECT_EQ(s.u64Restarts, 0u);
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);

    const SenvoraOutData* f = nullptr;
    ASSERT_EQ(Senvora_getSingleFrame(cam, f, 2000), 0u);
    ASSERT_EQ(Senvora_getStreamStats(cam, &s), 0u);
    EXPECT_EQ(s.u64Restarts, 1u);
    EXPECT_GE(s.u64FramesDelivered, 1u);
}

}  // namespace
