// A board in use elsewhere: a second camera, in this process or another
// one on the same emulated bus, is refused with USB_CAMERA_DEVICE_BUSY_ERROR
// and the line that says so, and gets the board once the first lets go
// (closing, or its process ending). A program of another process streams
// through its own channel to the bus; dying with transfers in flight, it
// leaves nothing counted and nothing queued behind.
#include "core_emu.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kChildVariable = "SENVORA_BUSY_TEST_CHILD";

// FNV-1a of n bytes at d: frames compared across processes.
uint64_t fnv(const uint8_t* d, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ d[i]) * 1099511628211ull;
    return h;
}

// The test binary started with kChildVariable set is the other program: it
// opens board 0, writes the status as a line on stdout, keeps the board
// until its stdin closes, closes the camera and exits. Runs before main.
// Meanwhile each 's' on stdin captures 20 frames and writes how many were
// whole; 'b' starts capturing, waits for one frame and writes "streaming",
// leaving the transfers in flight; 'm' captures 8 frames and writes the
// stream's transfer memory kind, then each frame's number and hash.
const bool kIsChild = [] {
    if (std::getenv(kChildVariable) == nullptr) return false;
    SenvoraHandle h = nullptr;
    SenvoraCfg cfg = core_emu::default_cfg();
    Senvora_setLogLevel(SENVORA_LOG_OFF);
    const Uint32 r = Senvora_open(h, &cfg, 0);
    std::printf("%u\n", r);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
        if (c == 's') {
            int whole = 0;
            if (Senvora_beginCaptureImage(h) == 0) {
                for (int i = 0; i < 200 && whole < 20; i++) {
                    const Uint32 got = Senvora_captureImage(h);
                    if (got >= 1 && got <= 255) whole++;
                }
                Senvora_endCaptureImage(h);
            }
            std::printf("%d\n", whole);
        } else if (c == 'm') {
            std::string line;
            SenvoraStreamStats st{};
            st.u32Size = sizeof st;
            line = Senvora_getStreamStats(h, &st) == 0 ? std::to_string(st.u32TransferMemory) : "none";
            int seen = 0;
            if (Senvora_beginCaptureImage(h) == 0) {
                for (int i = 0; i < 200 && seen < 8; i++) {
                    const Uint32 got = Senvora_captureImage(h);
                    if (got < 1 || got > 255) continue;
                    const SenvoraOutData* f = nullptr;
                    while (seen < 8 && Senvora_readImage(h, f) == 0 && f) {
                        const uint8_t* d = f->pu8ImageData;
                        const uint32_t n = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
                        line += " " + std::to_string(n) + ":" + std::to_string(fnv(d, f->stImagePara.u32Size));
                        Senvora_del(h);
                        seen++;
                        f = nullptr;
                    }
                }
                Senvora_endCaptureImage(h);
            }
            std::printf("%s\n", line.c_str());
        } else if (c == 'b') {
            Uint32 got = 0;
            if (Senvora_beginCaptureImage(h) == 0)
                for (int i = 0; i < 20 && !(got >= 1 && got <= 255); i++) got = Senvora_captureImage(h);
            std::printf("%s\n", got >= 1 && got <= 255 ? "streaming" : "no frame");
        }
        std::fflush(stdout);
    }
    Senvora_close(h);
    std::_Exit(0);
    return true;
}();

// The other program: started, asked for its open's status, ended.
class OtherProgram {
public:
    OtherProgram() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) vars.emplace_back(*e);
        vars.emplace_back(std::string(kChildVariable) + "=1");
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(&v[0]);
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execve(self, argv, envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~OtherProgram() { end(); }

    // The status of the other program's open.
    Uint32 open_status() {
        const std::string line = read_line();
        return line.empty() ? 0xFFFFFFFFu : Uint32(std::stoul(line));
    }
    // Sends command c (see kIsChild) and returns the line it answers.
    std::string ask(char c) {
        if (write(to_, &c, 1) != 1) return "";
        return read_line();
    }
    // Lets the program close its camera and waits for it.
    void end() {
        if (to_ >= 0) close(to_);
        to_ = -1;
        wait();
    }
    // Ends the program without letting it close anything.
    void kill_it() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        wait();
    }

private:
    std::string read_line() {
        std::string line;
        char c;
        while (read(from_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void wait() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (from_ >= 0) close(from_);
        from_ = -1;
    }
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

struct Lines {
    std::mutex mu;
    std::vector<std::string> got;
    static void handler(SenvoraLogLevel level, const char* message, void* user) {
        Lines* self = static_cast<Lines*>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        if (level == SENVORA_LOG_ERROR) self->got.emplace_back(message);
    }
};

class Busy : public core_emu::Bus {
protected:
    Lines lines;
    void SetUp() override {
        core_emu::Bus::SetUp();
        Senvora_setLogHandler(&Lines::handler, &lines);
    }
    void TearDown() override {
        Senvora_setLogHandler(nullptr, nullptr);
        core_emu::Bus::TearDown();
    }
    Uint32 open(SenvoraHandle& h, Uint32 index = 0) {
        SenvoraCfg cfg = core_emu::default_cfg();
        return Senvora_open(h, &cfg, index);
    }
    // Whether the camera streams: one frame arrives.
    bool streams(SenvoraHandle h) {
        if (Senvora_beginCaptureImage(h) != 0) return false;
        Uint32 r = 0;
        for (int i = 0; i < 20 && r == 0; i++) r = Senvora_captureImage(h);
        Senvora_endCaptureImage(h);
        return r >= 1 && r <= 255;
    }
};

TEST_F(Busy, SecondCameraInThisProcessIsRefusedUntilTheFirstCloses) {
    add("usb2");
    SenvoraHandle first = nullptr, second = nullptr;
    ASSERT_EQ(open(first), 0u);
    EXPECT_EQ(open(second), Uint32(USB_CAMERA_DEVICE_BUSY_ERROR));
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_EQ(lines.got[0].rfind("board in use by another program", 0), 0u) << lines.got[0];
    EXPECT_NE(lines.got[0].find("close the program or camera that has it open"), std::string::npos);
    // The refused camera holds nothing; the first one is undisturbed.
    EXPECT_EQ(Senvora_writeSensorReg(second, 0x3000, 1), Uint32(USB_CAMERA_USB_CREATE_ERROR));
    Senvora_close(second);
    EXPECT_TRUE(streams(first));
    Senvora_close(first);
    second = nullptr;
    EXPECT_EQ(open(second), 0u);
    Senvora_close(second);
}

// The automatic open passes over a board in use and takes a free one; with
// none free it reports the board in use.
TEST_F(Busy, AutomaticOpenTakesTheFreeBoard) {
    add("usb2");
    add("usb2");
    SenvoraHandle a = nullptr, b = nullptr, c = nullptr;
    SenvoraCfg cfg = core_emu::default_cfg();
    ASSERT_EQ(Senvora_autoopen(a, &cfg), 0u);
    ASSERT_EQ(Senvora_autoopen(b, &cfg), 0u);
    EXPECT_TRUE(streams(b));
    EXPECT_EQ(Senvora_autoopen(c, &cfg), Uint32(USB_CAMERA_DEVICE_BUSY_ERROR));
    Senvora_close(c);
    Senvora_close(b);
    Senvora_close(a);
}

TEST_F(Busy, AnotherProcessOnTheSameBus) {
    add("usb2");
    {
        // It has the board: this process is refused until it closes.
        OtherProgram other;
        ASSERT_EQ(other.open_status(), 0u);
        SenvoraHandle h = nullptr;
        EXPECT_EQ(open(h), Uint32(USB_CAMERA_DEVICE_BUSY_ERROR));
        Senvora_close(h);
        other.end();
        h = nullptr;
        ASSERT_EQ(open(h), 0u);
        EXPECT_TRUE(streams(h));
        // This process has it: the other one is refused.
        OtherProgram second;
        EXPECT_EQ(second.open_status(), Uint32(USB_CAMERA_DEVICE_BUSY_ERROR));
        second.end();
        Senvora_close(h);
    }
    // A program that dies holding the board lets it go with its process.
    OtherProgram killed;
    ASSERT_EQ(killed.open_status(), 0u);
    killed.kill_it();
    SenvoraHandle h = nullptr;
    EXPECT_EQ(open(h), 0u);
    Senvora_close(h);
}

// Another process streams through its channel while this one is refused;
// killed with its transfers in flight, it leaves no usbfs memory counted and
// no transfer queued ahead of the next program's.
TEST_F(Busy, AnotherProcessStreamsAndDiesMidStream) {
    add("usb3");
    OtherProgram other;
    ASSERT_EQ(other.open_status(), 0u);
    EXPECT_EQ(other.ask('s'), "20");
    SenvoraHandle h = nullptr;
    EXPECT_EQ(open(h), Uint32(USB_CAMERA_DEVICE_BUSY_ERROR));
    Senvora_close(h);
    {
        OtherProgram third;
        EXPECT_EQ(third.open_status(), Uint32(USB_CAMERA_DEVICE_BUSY_ERROR)) << "a third program";
    }
    EXPECT_EQ(other.ask('s'), "20") << "a second stream of the same open";
    ASSERT_EQ(other.ask('b'), "streaming");
    EXPECT_GT(senvora_emu_usbfs_memory_used(emu), 0u);
    other.kill_it();
    // The bus notices the end of the connection on its own.
    for (int i = 0; i < 500 && senvora_emu_usbfs_memory_used(emu) != 0; i++) usleep(10000);
    EXPECT_EQ(senvora_emu_usbfs_memory_used(emu), 0u);
    // The next program streams. Its first frame may be reported damaged:
    // the rest of the frame the board was sending when the other died.
    h = nullptr;
    ASSERT_EQ(open(h), 0u);
    ASSERT_EQ(Senvora_beginCaptureImage(h), 0u);
    int whole = 0;
    for (int i = 0; i < 20 && whole < 3; i++) {
        const Uint32 r = Senvora_captureImage(h);
        if (r >= 1 && r <= 255) whole++;
    }
    EXPECT_EQ(whole, 3);
    Senvora_endCaptureImage(h);
    Senvora_close(h);
}

}  // namespace

namespace {

// A program of another process maps usbfs memory through its channel as
// this process does: the bus writes the frames straight into the mapping
// (each byte for byte the board's pattern), the memory counts against the
// bus's one usbfs count from open on, and comes back when the program is
// killed.
TEST_F(Busy, AnotherProcessCapturesIntoMappedUsbfsMemory) {
    senvora_emu_board* b = add("usb3");
    OtherProgram other;
    ASSERT_EQ(other.open_status(), 0u);
    EXPECT_GT(senvora_emu_usbfs_memory_used(emu), uint64_t(1) << 20) << "the ring's mapped memory counts from open on";
    const std::string got = other.ask('m');
    std::istringstream in(got);
    std::string kind;
    in >> kind;
    EXPECT_EQ(kind, "1") << "usbfs memory: " << got;
    int frames = 0;
    uint32_t n;
    char colon;
    uint64_t hash;
    while (in >> n >> colon >> hash) {
        std::vector<uint8_t> want(senvora_emu_board_expected_frame(b, n, nullptr, 0));
        senvora_emu_board_expected_frame(b, n, want.data(), want.size());
        EXPECT_EQ(hash, fnv(want.data(), want.size())) << "frame " << n << " differs from the pattern";
        frames++;
    }
    EXPECT_EQ(frames, 8) << got;
    ASSERT_EQ(other.ask('b'), "streaming");
    other.kill_it();
    for (int i = 0; i < 500 && senvora_emu_usbfs_memory_used(emu) != 0; i++) usleep(10000);
    EXPECT_EQ(senvora_emu_usbfs_memory_used(emu), 0u) << "the killed program's mapped memory is still counted";
}

}  // namespace
