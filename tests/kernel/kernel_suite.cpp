// The kernel-stack suite: the camera library against boards played by
// senvora-gadget through raw_gadget and dummy_hcd, over the kernel's own
// usbfs, URB queues, claims, memory limit and disconnect handling. Runs as
// root inside the test machine (make test-kernel); it needs the modules
// dummy_hcd (num=4 is_super_speed=1) and raw_gadget loaded.
//
// Each test plugs its own boards (a gadget process) and unplugs them at its
// end, so the tests are independent; every wait is bounded.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "frame_source.h"
#include "gadget_process.h"
#include "usbfs_mmap_switch.h"

extern char** environ;

namespace {

using kernel_test::GadgetProcess;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 640, kH = 480;
constexpr int kPlugMs = 20000;  // enumeration under emulation: seconds at worst

SenvoraCfg camera_cfg(uint32_t transLvl = 0) {
    SenvoraCfg cfg{};
    cfg.u32CameraType = 5;
    cfg.u32Width = kW;
    cfg.u32Height = kH;
    cfg.u8PixelBytes = 1;
    cfg.u8PixelBits = 8;
    cfg.u32I2cAddr = 0x36;
    cfg.emI2cMode = I2C_MODE_16_16;
    cfg.emImageFmtMode = FORMAT_MODE_RAW;
    cfg.u32TransLvl = transLvl;
    return cfg;
}

std::string board_spec(const char* preset) {
    return std::string(preset) + ",width=" + std::to_string(kW) + ",height=" + std::to_string(kH);
}

// What a capture saw.
struct Seen {
    int frames = 0;
    int bad = 0;          // wrong size or bytes, or not in order
    uint32_t first = 0, last = 0;
    Uint32 status = 0;    // the status that ended capture (stopped, board gone)
    int reported = 0;     // other statuses (a damaged frame, a timeout)
    Uint32 last_reported = 0;
};

// Pumps capture until `frames` frames arrived (or capture ended, or 60 s),
// and checks each against the board model's pattern frame of its number.
Seen capture_checked(SenvoraHandle cam, int frames) {
    senvora_emu::FrameFormat fmt;
    fmt.width = kW;
    fmt.height = kH;
    Seen s;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (s.frames < frames && Clock::now() < end) {
        const Uint32 r = Senvora_captureImage(cam);
        if (r == USB_CAMERA_USB_TASK_ERROR || r == USB_CAMERA_DEVICE_GONE_ERROR) {
            s.status = r;
            return s;
        }
        if (r > 255) {
            s.reported++;
            s.last_reported = r;
        }
        const SenvoraOutData* f = nullptr;
        while (Senvora_readImage(cam, f) == 0 && f) {
            const uint32_t n = senvora_emu::pattern_frame_number(f->pu8ImageData, f->stImagePara.u32Size);
            const std::vector<uint8_t> want = senvora_emu::pattern_frame(fmt, n);
            const bool ok = f->stImagePara.u32Size == want.size() &&
                            memcmp(f->pu8ImageData, want.data(), want.size()) == 0 && (s.frames == 0 || n > s.last);
            s.bad += ok ? 0 : 1;
            if (s.frames == 0) s.first = n;
            s.last = n;
            s.frames++;
            Senvora_del(cam);
        }
    }
    return s;
}

// An open camera, closed at the end of its scope.
struct Camera {
    SenvoraHandle h = nullptr;
    ~Camera() {
        if (h) Senvora_close(h);
    }
    Uint32 open(int index, uint32_t transLvl = 0) {
        SenvoraCfg cfg = camera_cfg(transLvl);
        return Senvora_open(h, &cfg, Uint32(index));
    }
};

// Runs this program as a second process with args; returns its stdout.
std::string run_self(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> a = {"/proc/self/exe"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (r == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    if (r == 0) waitpid(pid, &st, 0);
    return out;
}

int read_int(const char* path) {
    std::ifstream f(path);
    int v = -1;
    f >> v;
    return v;
}

// ------------------------------------------------------------ discovery

// Both board types enumerate at their own speed, are listed by serial and
// open by the index the scan gives; their registers and user data answer
// through the real control pipe.
TEST(KernelStack, ScanOpenRegistersAndUserDataOnBothBoardTypes) {
    GadgetProcess g({board_spec("usb2"), board_spec("usb3")}, 0);
    ASSERT_TRUE(g.start());
    struct Case {
        unsigned board;
        Uint8 dev_type, link_type;
    } cases[] = {{0, 2, 2}, {1, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(g.serial(c.board));
        const int idx = kernel_test::wait_for_serial(g.serial(c.board), kPlugMs);
        ASSERT_GE(idx, 0) << "board not listed";
        Camera cam;
        ASSERT_EQ(cam.open(idx), 0u);
        Uint8 dev = 0, link = 0;
        ASSERT_EQ(Senvora_getUsbType(cam.h, &dev, &link), 0u);
        EXPECT_EQ(dev, c.dev_type);
        EXPECT_EQ(link, c.link_type) << "high speed for USB 2 boards, super speed for USB 3 boards";

        // Sensor register (16-bit address, 16-bit value) and CPLD scratch.
        Uint32 v = 0;
        EXPECT_EQ(Senvora_writeSensorReg(cam.h, 0x3012, 0x1234), 0u);
        EXPECT_EQ(Senvora_readSensorReg(cam.h, 0x3012, &v), 0u);
        EXPECT_EQ(v, 0x1234u);
        EXPECT_EQ(Senvora_writeReg_8_8(cam.h, 0x46, 4, 0x5A), 0u);
        EXPECT_EQ(Senvora_readReg_8_8(cam.h, 0x46, 4, &v), 0u);
        EXPECT_EQ(v, 0x5Au);

        // User data: 32 bytes out and back, and the serial where scan read it.
        Uint8 out[32], back[32] = {};
        for (int i = 0; i < 32; i++) out[i] = Uint8(0xA0 ^ (i * 7) ^ c.board);
        EXPECT_EQ(Senvora_writeUserData(cam.h, 64, 32, out), 0u);
        EXPECT_EQ(Senvora_readUserData(cam.h, 64, 32, back), 0u);
        EXPECT_EQ(memcmp(out, back, 32), 0);
        Uint8 serial[16] = {};
        EXPECT_EQ(Senvora_readUserData(cam.h, 1008, 16, serial), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 16), g.serial(c.board));
    }
}

// ---------------------------------------------------------------- capture

// 300 frames per framing through the kernel's bulk queue, byte for byte.
TEST(KernelStack, CaptureThreeHundredFramesPerFramingByteForByte) {
    GadgetProcess g({board_spec("usb2"), board_spec("usb3"), board_spec("usb3m")}, 0);
    ASSERT_TRUE(g.start());
    for (unsigned b = 0; b < 3; b++) {
        SCOPED_TRACE(g.serial(b));
        const int idx = kernel_test::wait_for_serial(g.serial(b), kPlugMs);
        ASSERT_GE(idx, 0);
        Camera cam;
        ASSERT_EQ(cam.open(idx), 0u);
        ASSERT_EQ(Senvora_beginCaptureImage(cam.h), 0u);
        const Seen s = capture_checked(cam.h, 300);
        EXPECT_EQ(s.status, 0u) << Senvora_statusText(s.status);
        EXPECT_GE(s.frames, 300);
        EXPECT_EQ(s.bad, 0);
        EXPECT_EQ(s.reported, 0) << Senvora_statusText(s.last_reported);
        // Nothing lost: as fast as the host reads, the board never drops.
        EXPECT_EQ(s.last - s.first + 1, uint32_t(s.frames));
        EXPECT_EQ(Senvora_endCaptureImage(cam.h), 0u);
    }
}

// ---------------------------------------------------------------- trigger

// Single frames in external-trigger mode: each software trigger gives one
// frame, byte for byte; a frame that never comes ends the call at its own
// time-out with the transfers left armed, and the next trigger is still
// served.
TEST(KernelStack, TriggeredFramesAndTheirTimeout) {
    GadgetProcess g({board_spec("usb2")}, 0);
    ASSERT_TRUE(g.start());
    const int idx = kernel_test::wait_for_serial(g.serial(0), kPlugMs);
    ASSERT_GE(idx, 0);
    Camera cam;
    ASSERT_EQ(cam.open(idx), 0u);
    ASSERT_EQ(Senvora_setMode(cam.h, 1), 0u);
    senvora_emu::FrameFormat fmt;
    fmt.width = kW;
    fmt.height = kH;
    uint32_t last = 0;
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const SenvoraOutData* f = nullptr;
        if (i == 2) {  // no trigger: a timeout, nothing queued
            EXPECT_EQ(Senvora_getSingleFrame(cam.h, f, 300), Uint32(USB_CAMERA_USB_TIMEOUT_ERROR));
            EXPECT_EQ(Senvora_availableImage(cam.h), 0u);
            continue;
        }
        ASSERT_EQ(Senvora_softTrigger(cam.h), 0u);
        ASSERT_EQ(Senvora_getSingleFrame(cam.h, f, 5000), 0u);
        ASSERT_NE(f, nullptr);
        const uint32_t n = senvora_emu::pattern_frame_number(f->pu8ImageData, f->stImagePara.u32Size);
        const std::vector<uint8_t> want = senvora_emu::pattern_frame(fmt, n);
        EXPECT_TRUE(f->stImagePara.u32Size == want.size() && memcmp(f->pu8ImageData, want.data(), want.size()) == 0)
            << "frame " << n;
        if (i > 0) {
            EXPECT_GT(n, last);
        }
        last = n;
        EXPECT_EQ(Senvora_del(cam.h), 0u);
    }
}

// --------------------------------------------------------------- busy

// A second program opening a board in use is refused with the busy status;
// the first goes on capturing.
TEST(KernelStack, SecondProgramOpeningABoardInUseIsRefusedAsBusy) {
    GadgetProcess g({board_spec("usb2")}, 0);
    ASSERT_TRUE(g.start());
    const int idx = kernel_test::wait_for_serial(g.serial(0), kPlugMs);
    ASSERT_GE(idx, 0);
    Camera cam;
    ASSERT_EQ(cam.open(idx), 0u);
    ASSERT_EQ(Senvora_beginCaptureImage(cam.h), 0u);
    const std::string out = run_self({"--open-probe", g.serial(0)});
    char want[64];
    snprintf(want, sizeof want, "open 0x%04X", unsigned(USB_CAMERA_DEVICE_BUSY_ERROR));
    EXPECT_NE(out.find(want), std::string::npos) << "second program said: " << out;
    const Seen s = capture_checked(cam.h, 20);
    EXPECT_EQ(s.bad, 0);
    EXPECT_GE(s.frames, 20);
}

// ---------------------------------------------------- several boards, limits

// Four boards on four controllers stream at once, each checked on its own
// thread. With 64 KiB transfers: four cameras at the default 128 KiB (32 x
// 128 KiB each, 16 MiB and the kernel's bookkeeping per URB) do not fit in
// usbfs_memory_mb's default 16 MiB, and one of them fails to start.
TEST(KernelStack, FourBoardsStreamAtOnce) {
    GadgetProcess g({board_spec("usb2"), board_spec("usb3"), board_spec("usb2b"), board_spec("usb3m")}, 0);
    ASSERT_TRUE(g.start());
    Camera cams[4];
    for (unsigned b = 0; b < 4; b++) {
        const int idx = kernel_test::wait_for_serial(g.serial(b), kPlugMs);
        ASSERT_GE(idx, 0) << g.serial(b);
        ASSERT_EQ(cams[b].open(idx, 32), 0u) << g.serial(b);
    }
    Seen seen[4];
    Uint32 begun[4] = {};
    std::vector<std::thread> t;
    for (unsigned b = 0; b < 4; b++)
        t.emplace_back([&, b] {
            begun[b] = Senvora_beginCaptureImage(cams[b].h);
            if (begun[b] == 0) seen[b] = capture_checked(cams[b].h, 100);
        });
    for (std::thread& x : t) x.join();
    for (unsigned b = 0; b < 4; b++) {
        SCOPED_TRACE(g.serial(b));
        EXPECT_EQ(begun[b], 0u) << Senvora_statusText(begun[b]);
        EXPECT_GE(seen[b].frames, 100);
        EXPECT_EQ(seen[b].bad, 0);
        EXPECT_EQ(seen[b].status, 0u) << Senvora_statusText(seen[b].status);
    }
}

// usbfs lets the programs' transfers hold usbfs_memory_mb at most (16 MiB
// by default). Two boards with the largest transfers (32 x 256 KiB each)
// need more: the second camera must be refused with a status (at open,
// where its transfer memory is reserved, or at the start of capture), not
// hang or stream nothing silently, and the first camera must keep
// streaming; once the first is closed the second starts.
TEST(KernelStack, UsbfsMemoryLimitReachedGivesAStatus) {
    const int limit = read_int("/sys/module/usbcore/parameters/usbfs_memory_mb");
    ASSERT_EQ(limit, 16) << "the test expects the kernel's default limit";
    GadgetProcess g({board_spec("usb2"), board_spec("usb2")}, 0);
    ASSERT_TRUE(g.start());
    Camera a, b;
    const int ia = kernel_test::wait_for_serial(g.serial(0), kPlugMs);
    const int ib = kernel_test::wait_for_serial(g.serial(1), kPlugMs);
    ASSERT_GE(ia, 0);
    ASSERT_GE(ib, 0);
    ASSERT_EQ(a.open(ia, 128), 0u);
    ASSERT_EQ(Senvora_beginCaptureImage(a.h), 0u);
    Uint32 rb = b.open(ib, 128);
    const bool opened = rb == 0;
    if (opened) rb = Senvora_beginCaptureImage(b.h);
    EXPECT_NE(rb, 0u) << "the second camera's transfers exceed usbfs_memory_mb";
    EXPECT_STRNE(Senvora_statusText(rb), "UNKNOWN_STATUS");
#ifdef USB_CAMERA_USBFS_MEMORY_ERROR
    EXPECT_EQ(rb, Uint32(USB_CAMERA_USBFS_MEMORY_ERROR)) << Senvora_statusText(rb);
#endif
    const Seen sa = capture_checked(a.h, 30);
    EXPECT_GE(sa.frames, 30);
    EXPECT_EQ(sa.bad, 0);
    if (opened) Senvora_endCaptureImage(b.h);
    Senvora_close(a.h);
    a.h = nullptr;
    // The memory is given back at close.
    if (!opened) {
        Senvora_close(b.h);
        b.h = nullptr;
        ASSERT_EQ(b.open(ib, 128), 0u);
    }
    ASSERT_EQ(Senvora_beginCaptureImage(b.h), 0u);
    const Seen sb = capture_checked(b.h, 30);
    EXPECT_GE(sb.frames, 30);
    EXPECT_EQ(sb.bad, 0);
}

// --------------------------------------------------------------- unplug

enum class Unplug { KillGadget, SoftDisconnect };

// Boards unplugged during capture are reported as gone (the kernel ends the
// pending transfers with errors first, ENODEV only later); close frees
// nothing still in flight; the boards plugged back in are found and stream.
// Two boards (both framings) streaming at once go together.
class KernelUnplug : public ::testing::TestWithParam<Unplug> {};

TEST_P(KernelUnplug, DuringCaptureReportsGoneThenReplugCaptures) {
    GadgetProcess g({board_spec("usb2"), board_spec("usb3")}, 0);
    ASSERT_TRUE(g.start());
    Camera cams[2];
    for (unsigned b = 0; b < 2; b++) {
        const int idx = kernel_test::wait_for_serial(g.serial(b), kPlugMs);
        ASSERT_GE(idx, 0) << g.serial(b);
        ASSERT_EQ(cams[b].open(idx), 0u);
        ASSERT_EQ(Senvora_beginCaptureImage(cams[b].h), 0u);
        ASSERT_GE(capture_checked(cams[b].h, 10).frames, 10);
    }
    // Unplugged while both have transfers pending.
    if (GetParam() == Unplug::KillGadget)
        g.kill_hard();
    else
        g.soft_disconnect();
    for (unsigned b = 0; b < 2; b++) {
        SCOPED_TRACE(g.serial(b));
        Uint32 st = 0;
        const auto end = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < end && st != USB_CAMERA_DEVICE_GONE_ERROR)
            st = capture_checked(cams[b].h, 1000000).status;
        EXPECT_EQ(st, Uint32(USB_CAMERA_DEVICE_GONE_ERROR)) << Senvora_statusText(st);
        Senvora_endCaptureImage(cams[b].h);
        Senvora_close(cams[b].h);
        cams[b].h = nullptr;
        EXPECT_TRUE(kernel_test::wait_for_absence(g.serial(b), 10000));
    }
    // Plugged back in.
    if (GetParam() == Unplug::KillGadget)
        ASSERT_TRUE(g.start());
    else
        g.reconnect();
    for (unsigned b = 0; b < 2; b++) {
        SCOPED_TRACE(g.serial(b));
        const int again = kernel_test::wait_for_serial(g.serial(b), kPlugMs);
        ASSERT_GE(again, 0) << "board did not come back";
        ASSERT_EQ(cams[b].open(again), 0u);
        ASSERT_EQ(Senvora_beginCaptureImage(cams[b].h), 0u);
        const Seen s = capture_checked(cams[b].h, 30);
        EXPECT_GE(s.frames, 30);
        EXPECT_EQ(s.bad, 0);
        EXPECT_EQ(s.status, 0u) << Senvora_statusText(s.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Both, KernelUnplug, ::testing::Values(Unplug::KillGadget, Unplug::SoftDisconnect),
                         [](const ::testing::TestParamInfo<Unplug>& i) {
                             return i.param == Unplug::KillGadget ? std::string("KillGadget")
                                                                  : std::string("SoftDisconnect");
                         });

// ------------------------------------------------------- transfer memory

// The kernel maps usbfs memory into the process (libusb_dev_mem_alloc): the
// camera streams into it; when the mapping is refused it falls back to
// ordinary memory and still streams. The statistics say which.
TEST(KernelStack, MappedTransferMemoryAndItsFallback) {
    GadgetProcess g({board_spec("usb2")}, 0);
    ASSERT_TRUE(g.start());
    const int idx = kernel_test::wait_for_serial(g.serial(0), kPlugMs);
    ASSERT_GE(idx, 0);
    struct Case {
        bool refuse;
        Uint32 kind;
    } cases[] = {{false, 1}, {true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refuse ? "mapping refused" : "mapping allowed");
        kernel_test::refuse_usbfs_mmap(c.refuse);
        Camera cam;
        ASSERT_EQ(cam.open(idx), 0u);
        ASSERT_EQ(Senvora_beginCaptureImage(cam.h), 0u);
        const Seen s = capture_checked(cam.h, 30);
        EXPECT_GE(s.frames, 30);
        EXPECT_EQ(s.bad, 0);
        SenvoraStreamStats st{};
        st.u32Size = sizeof st;
        ASSERT_EQ(Senvora_getStreamStats(cam.h, &st), 0u);
        EXPECT_EQ(st.u32TransferMemory, c.kind);
        EXPECT_EQ(kernel_test::usbfs_mmap_refusals() > 0, c.refuse);
        kernel_test::refuse_usbfs_mmap(false);
    }
}

}  // namespace

// --open-probe SERIAL: open the board with that serial and print
// "open 0xSTATUS" (the second program of the busy test).
int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--open-probe") == 0) {
        const int idx = kernel_test::wait_for_serial(argv[2], 5000);
        SenvoraHandle h = nullptr;
        SenvoraCfg cfg = camera_cfg();
        const Uint32 r = idx < 0 ? Uint32(USB_CAMERA_NOT_FOUND_DEVICE_ERROR) : Senvora_open(h, &cfg, Uint32(idx));
        printf("open 0x%04X %s\n", unsigned(r), Senvora_statusText(r));
        if (r == 0) Senvora_close(h);
        return 0;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
