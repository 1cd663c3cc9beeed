// `senvora-emu ctl` end to end: the command line tool, run as a child
// process, reaches the control channel that this process serves for its own
// emulated board, and each command's effect is what a libusb host sees.
#include <gtest/gtest.h>

#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "control_channel.h"
#include "senvora_emu.h"

#ifndef SENVORA_EMU_RUNNER
#error "SENVORA_EMU_RUNNER must name the senvora-emu binary"
#endif

namespace {

constexpr uint8_t kIn = 0xC0, kOut = 0x40;

struct CtlRun {
    int code = -1;
    std::string out;  // standard output and error
};

class Ctl : public ::testing::Test {
public:
    void SetUp() override
    {
        emu_ = senvora_emu_new();
        ASSERT_NE(emu_, nullptr);
        senvora_emu_board_config cfg;
        senvora_emu_board_config_init(&cfg, "usb2");
        cfg.width = 64;  // 1024-byte frames: two data packets and a marker
        cfg.height = 16;
        board_ = senvora_emu_add_board(emu_, &cfg);
        ASSERT_NE(board_, nullptr);
        senvora_emu_ctl::ControlBoards boards;
        boards.emu = emu_;
        boards.boards.push_back(board_);
        std::string err;
        path_ = std::string(senvora_emu_root_dir(emu_)) + "/ctl.sock";
        server_ = std::make_unique<senvora_emu_ctl::ControlServer>();
        ASSERT_TRUE(server_->start(path_, boards, &err)) << err;
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override
    {
        if (h_)
            libusb_close(h_);
        libusb_exit(ctx_);
        server_.reset();
        senvora_emu_free(emu_);
    }
    // Runs `senvora-emu ctl ARGS` with the channel in its environment.
    CtlRun ctl(const std::string& args, bool with_env = true)
    {
        std::string cmd = std::string(with_env ? "SENVORA_EMU_CTL='" + path_ + "' " : "SENVORA_EMU_CTL= ") +
                          "timeout -k 2 20 " SENVORA_EMU_RUNNER " ctl " + args + " 2>&1";
        CtlRun r;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return r;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, n);
        const int st = pclose(p);
        r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    // Opens the board that is at the bus now (after a replug: the new one).
    int open()
    {
        if (h_)
            libusb_close(h_);
        h_ = nullptr;
        libusb_device** list;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        int rc = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < n && !h_; ++i) {
            libusb_device_descriptor d;
            libusb_get_device_descriptor(list[i], &d);
            rc = libusb_open(list[i], &h_);
        }
        libusb_free_device_list(list, 1);
        if (h_)
            libusb_claim_interface(h_, 0);
        return h_ ? 0 : rc;
    }
    int control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint8_t* data, uint16_t len,
                unsigned timeout = 1000)
    {
        return libusb_control_transfer(h_, type, req, value, index, data, len, timeout);
    }
    void run_stream()
    {
        uint8_t d = 0;
        ASSERT_EQ(control(kOut, 0xD7, 0x46 * 256, 3 * 256, &d, 1), 1);
    }
    // One bulk read: its status and length.
    int bulk(std::vector<uint8_t>& buf, int* got, unsigned timeout = 2000)
    {
        return libusb_bulk_transfer(h_, 0x82, buf.data(), int(buf.size()), got, timeout);
    }

    senvora_emu* emu_ = nullptr;
    senvora_emu_board* board_ = nullptr;
    std::unique_ptr<senvora_emu_ctl::ControlServer> server_;
    std::string path_;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* h_ = nullptr;
};

// Each command, then what the host sees. A case that needs a stream starts
// it in its check.
TEST_F(Ctl, EachCommandReachesTheBoard)
{
    struct Case {
        const char* args;
        std::function<void(Ctl&)> check;
    };
    std::vector<uint8_t> buf(16384);
    int got = 0;
    const std::vector<Case> cases = {
        {"stall 0", [](Ctl& t) {
             uint8_t v[2];
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2), LIBUSB_ERROR_PIPE);
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2), 2);
         }},
        {"stall 0 2 0x80", [](Ctl& t) {
             uint8_t v[3];
             EXPECT_EQ(t.control(kIn, 0xE2, 0x36 * 256, 0x3000, v, 3), 3);  // another request passes
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2), LIBUSB_ERROR_PIPE);
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2), LIBUSB_ERROR_PIPE);
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2), 2);
         }},
        {"hold 0", [](Ctl& t) {
             uint8_t v[2];
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2, 200), LIBUSB_ERROR_TIMEOUT);
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2), 2);
         }},
        {"short 0 1", [](Ctl& t) {
             uint8_t v[2];
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2), 1);
         }},
        {"i2c-status 0 7", [](Ctl& t) {
             uint8_t v[3];
             ASSERT_EQ(t.control(kIn, 0xE2, 0x36 * 256, 0x3000, v, 3), 3);
             EXPECT_EQ(v[2], 7);
         }},
        {"i2c-status 0 0", [](Ctl& t) {
             uint8_t v[3];
             ASSERT_EQ(t.control(kIn, 0xE2, 0x36 * 256, 0x3000, v, 3), 3);
             EXPECT_EQ(v[2], 0);
         }},
        {"i2c-status 0 10 0x36 0x3000", [](Ctl& t) {
             uint8_t v[3];
             ASSERT_EQ(t.control(kIn, 0xE2, 0x36 * 256, 0x3000, v, 3), 3);
             EXPECT_EQ(v[2], 10);
             ASSERT_EQ(t.control(kIn, 0xE2, 0x36 * 256, 0x3002, v, 3), 3);
             EXPECT_EQ(v[2], 0);
         }},
        {"bulk-zero 0", [&](Ctl& t) {
             t.run_stream();
             ASSERT_EQ(t.bulk(buf, &got), 0);
             EXPECT_EQ(got, 0);
         }},
        {"bulk-short 0 1536", [&](Ctl& t) {
             ASSERT_EQ(t.bulk(buf, &got), 0);
             EXPECT_EQ(got, 1536);
             ASSERT_EQ(t.bulk(buf, &got), 0);
             EXPECT_EQ(got, 16384);
         }},
        {"bulk-stall 0", [&](Ctl& t) {
             EXPECT_EQ(t.bulk(buf, &got), LIBUSB_ERROR_PIPE);
             libusb_clear_halt(t.h_, 0x82);
         }},
        {"bulk-hold 0 400", [&](Ctl& t) { EXPECT_EQ(t.bulk(buf, &got, 100), LIBUSB_ERROR_TIMEOUT); }},
        {"fps 0 50", [&](Ctl& t) {
             // Paced: the board ends a transfer at the end of a frame (1024
             // bytes and the marker packet) when the next is not yet due.
             // A frame that came due while nobody took data (a late host, or
             // a loaded machine delaying the board's own thread) goes out
             // right behind the one before, with those its URB and its FIFO
             // held: three frames at most, never the unpaced stream that
             // fills the whole buffer.
             ASSERT_EQ(t.bulk(buf, &got), 0);
             ASSERT_EQ(t.bulk(buf, &got), 0);
             EXPECT_EQ(got % (1024 + 512), 0) << got;
             EXPECT_GE(got, 1024 + 512);
             EXPECT_LE(got, 3 * (1024 + 512));
         }},
        {"state 0", nullptr},
        {"access 0 0", [](Ctl& t) { EXPECT_EQ(t.open(), LIBUSB_ERROR_ACCESS); }},
        {"access 0 1", [](Ctl& t) { EXPECT_EQ(t.open(), 0); }},
        {"unplug 0", [](Ctl& t) {
             uint8_t v[2];
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2), LIBUSB_ERROR_NO_DEVICE);
         }},
        {"replug 0", [](Ctl& t) {
             // The new board arrives through libusb's hotplug monitor.
             const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             while (t.open() != 0 && std::chrono::steady_clock::now() < end)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             ASSERT_NE(t.h_, nullptr);
             uint8_t v[2];
             EXPECT_EQ(t.control(kIn, 0x80, 0, 0, v, 2), 2);
         }},
    };
    ASSERT_EQ(open(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        CtlRun r = ctl(c.args);
        EXPECT_EQ(r.code, 0) << r.out;
        if (c.check)
            c.check(*this);
        if (std::string(c.args) == "state 0") {
            EXPECT_NE(r.out.find("streaming=1"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("frames_sent="), std::string::npos) << r.out;
        }
    }
}

// Trigger mode: the CPLD's register 8 with bit 7; a trigger from outside
// gives one frame.
TEST_F(Ctl, TriggerSendsOneFrameInTriggerMode)
{
    ASSERT_EQ(open(), 0);
    uint8_t d = 0x81;
    ASSERT_EQ(control(kOut, 0xD7, 0x46 * 256, 8 * 256, &d, 1), 1);
    std::vector<uint8_t> buf(16384);
    int got = 0;
    EXPECT_EQ(bulk(buf, &got, 100), LIBUSB_ERROR_TIMEOUT);
    CtlRun r = ctl("trigger 0");
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_EQ(bulk(buf, &got), 0);
    EXPECT_EQ(got, 1024 + 512);
    senvora_emu_stream_state st;
    senvora_emu_board_stream_state(board_, &st);
    EXPECT_EQ(st.frames_sent, 1u);
}

// Stream faults go to the frames they name: frame 1 one byte short (its
// marker's last-packet count), a zero-length packet after frame 0.
TEST_F(Ctl, StreamFaultsChangeTheFramesTheyName)
{
    ASSERT_EQ(open(), 0);
    for (const char* args : {"truncate 0 1", "zero-length 0 0", "counter-gap 0 5 1 2", "oversize 0 9",
                             "misframe 0 9", "jpeg-no-soi 0 9", "jpeg-no-eoi 0 9", "no-toggle 0 9",
                             "short-transfer 0 9 1"}) {
        CtlRun r = ctl(args);
        EXPECT_EQ(r.code, 0) << args << ": " << r.out;
    }
    run_stream();
    std::vector<uint8_t> buf(16384);
    int got = 0;
    ASSERT_EQ(bulk(buf, &got), 0);
    EXPECT_EQ(got, 1024 + 512);  // frame 0, then the zero-length packet
    ASSERT_EQ(bulk(buf, &got), 0);
    ASSERT_GE(got, 1024 + 512);
    // Frame 1: 1023 bytes, so its marker says 511 valid bytes in the last packet.
    EXPECT_EQ(buf[1024 + 510] * 256 + buf[1024 + 511], 511);
}

TEST_F(Ctl, RefusalsSayWhatWentWrong)
{
    struct Case {
        const char* args;
        int code;
        const char* says;
    };
    for (const Case& c : {Case{"", 2, "no command"}, Case{"bogus 0", 1, "unknown command 'bogus'"},
                          Case{"stall", 1, "needs a board number"}, Case{"stall 3", 1, "there is no board 3"},
                          Case{"short 0", 1, "usage: short BOARD LEN"}, Case{"stall 0 x", 1, "bad number 'x'"},
                          Case{"fps 0 -1", 1, "rate"}, Case{"replug 0", 1, "plugged in"}}) {
        SCOPED_TRACE(c.args);
        CtlRun r = ctl(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    CtlRun r = ctl("state 0", false);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("SENVORA_EMU_CTL is not set"), std::string::npos) << r.out;
}

}  // namespace
