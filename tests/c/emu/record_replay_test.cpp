// Recording a board through the library (Senvora_setRecordFile) and
// replaying the file on an emulated board: the same frames byte for byte,
// the same losses and statistics, at the recorded times or as fast as the
// host reads; a truncated or damaged recording is refused with a message
// that says so.
#include "capture_emu.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

using namespace capture_emu;

namespace {

struct Captured {
    std::vector<std::vector<uint8_t>> frames;
    SenvoraStreamStats stats{};
};

struct Case {
    const char* name;
    const char* preset;
    bool timed;  // replay at the recorded times
};

class RecordReplay : public Camera, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        Camera::SetUp();
        char tmpl[] = "/tmp/senvora-record-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/board.rec";
    }
    void TearDown() override {
        Camera::TearDown();
        std::remove(path_.c_str());
        for (const char* f : {"/cut.rec", "/bad.rec"}) std::remove((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }
    // Captures until `frames` frames were delivered (copies of them) and
    // reads the statistics; then ends capture.
    Captured capture(size_t frames) {
        Captured c;
        EXPECT_EQ(Senvora_beginCaptureImage(cam), 0u);
        for (int calls = 0; c.frames.size() < frames && calls < 2000; ++calls) {
            const Uint32 r = Senvora_captureImage(cam);
            if (r > 255 && r != USB_CAMERA_DATA_LEN_ERROR && r != USB_CAMERA_FRAME_INDEX_ERROR &&
                r != USB_CAMERA_DATA_LACK_ERROR) {
                ADD_FAILURE() << Senvora_statusText(r);
                break;
            }
            while (Senvora_availableImage(cam) > 0 && c.frames.size() < frames) {
                const SenvoraOutData* f = nullptr;
                if (Senvora_readImage(cam, f) != 0 || !f) break;
                c.frames.emplace_back(f->pu8ImageData, f->pu8ImageData + f->stImagePara.u32Size);
                Senvora_del(cam);
            }
        }
        c.stats.u32Size = sizeof c.stats;
        EXPECT_EQ(Senvora_getStreamStats(cam, &c.stats), 0u);
        Senvora_endCaptureImage(cam);
        return c;
    }
    std::string file() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string dir_, path_;
};

// The board streams with a counter gap and a truncated frame, so the
// recording carries losses; the replay must show the same ones.
TEST_P(RecordReplay, ReplaysTheRecordedFramesAndLosses) {
    const Case& c = GetParam();
    const Geometry g{320, 240, 1, FORMAT_MODE_RAW};
    ASSERT_EQ(Senvora_setRecordFile(path_.c_str()), 0u);
    open_board(c.preset, g, 0, [](senvora_emu_board_config& bc) { bc.fps = 200; });
    ASSERT_EQ(Senvora_isRecording(cam), 1u);
    senvora_emu_board_stream_fault(board, SENVORA_EMU_STREAM_TRUNCATE, 8, 1, 100);
    if (std::string(c.preset) == "usb2")
        senvora_emu_board_stream_fault(board, SENVORA_EMU_STREAM_COUNTER_GAP, 4, 1, 2);
    const Captured rec = capture(20);
    ASSERT_EQ(rec.frames.size(), 20u);
    EXPECT_GT(rec.stats.u64FramesLost, 0u);
    Senvora_close(cam);
    cam = nullptr;

    // The next open does not record: the path was taken.
    fresh_bus();
    char why[256] = "";
    ASSERT_EQ(senvora_emu_add_replay(emu, path_.c_str(), c.timed ? 1 : 0, why, sizeof why), 0) << why;
    ASSERT_EQ(Senvora_open(cam, &cfg, 0), 0u);
    EXPECT_EQ(Senvora_isRecording(cam), 0u);
    const Captured rep = capture(20);
    ASSERT_EQ(rep.frames.size(), rec.frames.size());
    for (size_t i = 0; i < rec.frames.size(); ++i) EXPECT_TRUE(rep.frames[i] == rec.frames[i]) << "frame " << i;
    EXPECT_EQ(rep.stats.u64FramesDelivered, rec.stats.u64FramesDelivered);
    EXPECT_EQ(rep.stats.u64FramesLost, rec.stats.u64FramesLost);
    EXPECT_EQ(rep.stats.u64LostCounterGap, rec.stats.u64LostCounterGap);
    EXPECT_EQ(rep.stats.u64LostBadLength, rec.stats.u64LostBadLength);
    EXPECT_EQ(rep.stats.u64LostResync, rec.stats.u64LostResync);
    EXPECT_EQ(rep.stats.u64BytesDelivered, rec.stats.u64BytesDelivered);
}

INSTANTIATE_TEST_SUITE_P(Boards, RecordReplay,
                         ::testing::Values(Case{"usb2_timed", "usb2", true}, Case{"usb2_fast", "usb2", false},
                                           Case{"usb3_timed", "usb3", true}, Case{"usb3_fast", "usb3", false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Every way a file can be cut or damaged, refused with its reason.
TEST_F(RecordReplay, RefusesTruncatedAndDamagedRecordings) {
    ASSERT_EQ(Senvora_setRecordFile(path_.c_str()), 0u);
    open_board("usb2", Geometry{64, 16, 1, FORMAT_MODE_RAW});
    capture(3);
    Senvora_close(cam);
    cam = nullptr;
    const std::string good = file();
    ASSERT_GT(good.size(), 200u);
    const uint32_t first = uint32_t(uint8_t(good[32])) | uint32_t(uint8_t(good[33])) << 8;  // the device record

    struct Bad {
        const char* what;
        std::string bytes;
        const char* says;
    };
    auto flip = [&](size_t at) {
        std::string s = good;
        s[at] = char(s[at] ^ 0x5A);
        return s;
    };
    std::string version = good;
    version[8] = 9;
    const Bad cases[] = {
        {"empty", "", "not a recording"},
        {"another file", std::string(64, 'x'), "not a recording"},
        {"a later version", version, "format version 9"},
        {"a damaged file header", flip(20), "file header fails its checksum"},
        {"cut inside the file header", good.substr(0, 20), "not a recording"},
        {"cut inside a record", good.substr(0, good.size() - 7), "truncated: the file ends inside a record"},
        {"cut at a record boundary, no end record", good.substr(0, 32 + first), "truncated: no end record"},
        {"a damaged record", flip(32 + first + 20), "fails its checksum"},
        {"a damaged record size", flip(32 + first + 2), "record at byte"},
        {"data after the end", good + std::string(40, '\0'), "damaged"},
    };
    const std::string bad = dir_ + "/bad.rec";
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        write(bad, b.bytes);
        char why[256] = "";
        EXPECT_EQ(senvora_emu_add_replay(emu, bad.c_str(), 0, why, sizeof why), -1);
        EXPECT_NE(std::string(why).find(b.says), std::string::npos) << why;
        EXPECT_NE(std::string(why).find(bad), std::string::npos) << why;
    }
    char why[256] = "";
    EXPECT_EQ(senvora_emu_add_replay(emu, (dir_ + "/none.rec").c_str(), 0, why, sizeof why), -1);
    EXPECT_NE(std::string(why).find("cannot read"), std::string::npos) << why;
    write(bad, good);
    EXPECT_EQ(senvora_emu_add_replay(emu, bad.c_str(), 0, why, sizeof why), 0) << why;
}

// A file that cannot be created: the camera opens without recording.
TEST_F(RecordReplay, AnUnwritableFileLeavesTheCameraUnrecorded) {
    ASSERT_EQ(Senvora_setRecordFile((dir_ + "/no/such/dir.rec").c_str()), 0u);
    open_board("usb2", Geometry{64, 16, 1, FORMAT_MODE_RAW});
    EXPECT_EQ(Senvora_isRecording(cam), 0u);
}

}  // namespace
