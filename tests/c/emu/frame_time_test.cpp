// Senvora_frameTimeNs: one epoch for callers, whatever the board stamps.
#include <chrono>

#include "capture_emu.h"

using namespace capture_emu;

namespace {

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Stamps in either epoch and the cases without one.
TEST(FrameTime, ConvertsBothEpochsAndKeepsZero) {
    struct Case {
        Uint64 stamp;
        Uint64 ns;
    } cases[] = {
        {0, 0},                                          // no time stamp
        {17976967790833343ull, 1797696779083334300ull},  // 100 ns since 1970
        {134421703787880435ull, 1797696778788043500ull}, // 100 ns since 1601
        {116444736000000000ull, 0},                      // 1601 units, exactly 1970
    };
    for (const Case& c : cases) {
        SenvoraOutData f{};
        f.u64Time = c.stamp;
        EXPECT_EQ(Senvora_frameTimeNs(&f), c.ns) << c.stamp;
    }
    EXPECT_EQ(Senvora_frameTimeNs(nullptr), 0u);
}

class FrameTimeOnBoards : public Camera {};

// A board stamping its own clock (marker stream, since 1601) and one whose
// frames take the host's time (header stream, since 1970) both come out as
// the present moment.
TEST_F(FrameTimeOnBoards, BothKindsOfBoardGiveTheTimeOfDay) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        fresh_bus();
        open_board(preset);
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        const long long before = now_ns();
        const SenvoraOutData* f = nullptr;
        for (int i = 0; i < 200 && Senvora_availableImage(cam) == 0; i++) Senvora_captureImage(cam);
        ASSERT_EQ(Senvora_readImage(cam, f), 0u);
        const long long after = now_ns();
        const long long t = (long long)Senvora_frameTimeNs(f);
        EXPECT_NE(f->u64Time, 0u);
        // Within the seconds around the capture (the board clock is synced
        // to the host's at the open).
        EXPECT_GT(t, before - 5000000000ll) << f->u64Time;
        EXPECT_LT(t, after + 5000000000ll) << f->u64Time;
        EXPECT_EQ(Senvora_del(cam), 0u);
        EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
    }
}
