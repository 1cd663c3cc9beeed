// The log path through the C interface: the lines a handler receives and
// their levels, the level filter, the default writer (each line complete on
// its descriptor when the call returns, on stdout or stderr as documented),
// and handler changes while another thread logs.
#include "capture_emu.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Collects the lines a handler receives.
struct Lines {
    std::mutex mu;
    std::vector<std::pair<SenvoraLogLevel, std::string>> got;

    static void handler(SenvoraLogLevel level, const char* message, void* user) {
        Lines* self = static_cast<Lines*>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->got.emplace_back(level, message);
    }
    bool has(SenvoraLogLevel level, const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& l : got)
            if (l.first == level && l.second.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
};

// Everything written to descriptor fd while fn runs, read back without
// flushing anything: what the library left on the descriptor itself.
template <typename Fn>
std::string written_to(int fd, Fn fn) {
    const int file = memfd_create("senvora-log-test", 0);
    EXPECT_GE(file, 0);
    const int saved = dup(fd);
    dup2(file, fd);
    fn();
    dup2(saved, fd);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(file, 0, SEEK_SET);
    while ((n = read(file, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(file);
    return out;
}

class Log : public capture_emu::Camera {
protected:
    void TearDown() override {
        Senvora_setLogHandler(nullptr, nullptr);
        Senvora_setLogLevel(SENVORA_LOG_WARNING);
        capture_emu::Camera::TearDown();
    }

    // A camera configured for 1280 x 720 on a board that streams 640 x 480:
    // every frame is dropped with the frame-length line.
    void open_mismatched() {
        open_board("usb2", capture_emu::Geometry{1280, 720}, 0, [](senvora_emu_board_config& bc) {
            bc.width = 640;
            bc.height = 480;
        });
    }

    // Captures until a frame is dropped for its length.
    void capture_until_length_error() {
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        Uint32 r = 0;
        for (int i = 0; i < 50 && r != USB_CAMERA_DATA_LEN_ERROR; i++) r = Senvora_captureImage(cam);
        ASSERT_EQ(r, Uint32(USB_CAMERA_DATA_LEN_ERROR));
    }
};

TEST_F(Log, HandlerReceivesTheLinesAtTheirLevelsAndTheLevelFilters) {
    Lines lines;
    Senvora_setLogHandler(&Lines::handler, &lines);
    Senvora_setLogLevel(SENVORA_LOG_DEBUG);
    EXPECT_EQ(Senvora_getLogLevel(), SENVORA_LOG_DEBUG);
    open_mismatched();
    capture_until_length_error();
    EXPECT_TRUE(lines.has(SENVORA_LOG_DEBUG, "open: board f5e0:"));
    EXPECT_TRUE(lines.has(SENVORA_LOG_DEBUG, "capture started: 32 transfers of 131072 bytes"));
    // The documented line, without its newline.
    EXPECT_TRUE(lines.has(SENVORA_LOG_WARNING, "USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:307200"));
    for (const auto& l : lines.got) EXPECT_EQ(l.second.find('\n'), std::string::npos) << l.second;

    // At error level the frame-length lines are not made at all.
    Senvora_setLogLevel(SENVORA_LOG_ERROR);
    const size_t before = lines.count();
    for (int i = 0; i < 5; i++) Senvora_captureImage(cam);
    EXPECT_EQ(lines.count(), before);
    Senvora_setLogLevel(SENVORA_LOG_OFF);
    EXPECT_EQ(Senvora_setCtrl(cam, "missing", 1), -1);
    EXPECT_EQ(lines.count(), before);
    // Out-of-range levels are clamped.
    Senvora_setLogLevel(SenvoraLogLevel(9));
    EXPECT_EQ(Senvora_getLogLevel(), SENVORA_LOG_DEBUG);
}

// Without a handler each line is on its descriptor when the call returns
// (nobody flushes stdout here), exactly as the library always wrote it.
TEST_F(Log, DefaultWriterLeavesWholeLinesOnStdoutAndStderr) {
    open_board("usb2");
    Control k{};
    k.min = 0;
    k.max = 10;
    std::strcpy(k.name, "bad");
    std::strcpy(k.func, "bad");
    char code[] = "function bad(v) SendVR(1, 2, 3, 4) end";
    k.code = code;
    ASSERT_EQ(Senvora_registerCtrls(cam, &k, 1), 0);

    EXPECT_EQ(written_to(1, [&] { EXPECT_EQ(Senvora_setCtrl(cam, "missing", 1), -1); }),
              "missing not a function\n\n");
    EXPECT_EQ(written_to(2, [&] { EXPECT_EQ(Senvora_setCtrl(cam, "bad", 1), 0); }),
              "SensorVR: The fifth parameter is not a table.\n");
}

// Handler and level change while a capture loop on another thread logs
// (the TSan build checks that nothing races).
TEST_F(Log, HandlerAndLevelChangeWhileAnotherThreadLogs) {
    open_mismatched();
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    Lines a, b;
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        while (!stop.load()) Senvora_captureImage(cam);
    });
    for (int i = 0; i < 200; i++) {
        Senvora_setLogHandler(&Lines::handler, i % 2 ? &a : &b);
        Senvora_setLogLevel(i % 3 ? SENVORA_LOG_WARNING : SENVORA_LOG_ERROR);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    Senvora_setLogLevel(SENVORA_LOG_WARNING);
    for (int i = 0; i < 200 && (a.count() == 0 || b.count() == 0); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    capture.join();
    EXPECT_GT(a.count() + b.count(), 0u);
}

}  // namespace
