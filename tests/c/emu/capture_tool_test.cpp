// senvora-capture run as a separate process against boards emulated in this
// process: listing, selection, permission and no-board exit codes, register
// lists, register accesses and controls, frames saved as raw, PNG and JPEG
// or piped to a reader, compared with what the board sent, single-frame
// capture, the summary's counts and explanations, and stopping a control
// script with a signal.
#include <gtest/gtest.h>

#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "senvora_emu.h"

#ifndef SENVORA_CAPTURE_TOOL
#error "SENVORA_CAPTURE_TOOL must name the senvora-capture binary"
#endif

namespace {

struct ToolRun {
    int code = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CaptureTool : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/senvora-capture-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        emu_ = senvora_emu_new();
        ASSERT_NE(emu_, nullptr);
    }
    void TearDown() override {
        senvora_emu_free(emu_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    senvora_emu_board* addBoard(const char* preset, const char* serial) {
        senvora_emu_board_config cfg;
        EXPECT_EQ(senvora_emu_board_config_init(&cfg, preset), 0);
        std::memset(cfg.serial, 0, sizeof cfg.serial);
        std::memcpy(cfg.serial, serial, std::strlen(serial));
        senvora_emu_board* b = senvora_emu_add_board(emu_, &cfg);
        EXPECT_NE(b, nullptr);
        return b;
    }

    // Starts the tool with args in dir_ + "/" + cwd, the emulated bus
    // inherited through the environment (UMOCKDEV_DIR, the preload). Its
    // standard error goes to a file, its standard output to a file or, with
    // pipeOut, to a pipe whose read end is stored in *pipeOut.
    pid_t start(const std::vector<std::string>& args, const std::string& cwd = "", int* pipeOut = nullptr) {
        std::string out = dir_ + "/stdout", err = dir_ + "/stderr", where = dir_ + "/" + cwd;
        int fds[2] = {-1, -1};
        if (pipeOut && pipe(fds) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(where.c_str()) != 0) _exit(126);
            if (pipeOut) {
                close(fds[0]);
                if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(126);
            } else if (!freopen(out.c_str(), "w", stdout)) {
                _exit(126);
            }
            if (!freopen(err.c_str(), "w", stderr)) _exit(126);
            std::vector<char*> argv{const_cast<char*>(SENVORA_CAPTURE_TOOL)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pipeOut) {
            close(fds[1]);
            *pipeOut = fds[0];
        }
        return pid;
    }

    // Waits up to limit for the started tool; kills it when it does not end.
    ToolRun finish(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
        ToolRun r;
        int status = 0;
        auto t0 = std::chrono::steady_clock::now();
        pid_t got = 0;
        while (pid > 0 && (got = waitpid(pid, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() - t0 > limit) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                r.code = -2;  // did not end
                break;
            }
            usleep(10000);
        }
        if (got == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
        if (!isPiped_) r.out = slurp(dir_ + "/stdout");
        r.err = slurp(dir_ + "/stderr");
        return r;
    }

    ToolRun tool(const std::vector<std::string>& args, const std::string& cwd = "") { return finish(start(args, cwd)); }

    std::vector<uint8_t> expected(senvora_emu_board* b, uint64_t n) {
        std::vector<uint8_t> v(senvora_emu_board_expected_frame(b, n, nullptr, 0));
        senvora_emu_board_expected_frame(b, n, v.data(), v.size());
        return v;
    }

    // The first pattern frame number k (0..63) whose bytes equal data; -1 if
    // none. Numbers go on across runs of the tool on one board.
    int frameNumber(senvora_emu_board* b, const std::vector<uint8_t>& data) {
        for (int k = 0; k < 64; ++k)
            if (expected(b, k) == data) return k;
        return -1;
    }

    // Polls until ready() holds, up to 20 s. Returns whether it did.
    template <typename F>
    static bool waitFor(F ready) {
        for (int i = 0; i < 2000; ++i) {
            if (ready()) return true;
            usleep(10000);
        }
        return false;
    }

    // Whether process pid has taken signal sig: pending neither for the
    // process nor for its main thread.
    static bool signalTaken(pid_t pid, int sig) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        const unsigned long long bit = 1ull << (sig - 1);
        bool pending = false;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
                pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
        return !pending;
    }

    // The sensor register reg (at 0x36) of board b.
    static uint32_t sensor(senvora_emu_board* b, uint16_t reg) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(senvora_emu_board_sensor_read(b, 0x36, reg, &v), 0);
        return v;
    }

    static senvora_emu_stream_state streamState(senvora_emu_board* b) {
        senvora_emu_stream_state st{};
        senvora_emu_board_stream_state(b, &st);
        return st;
    }

    void writeText(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name) << text;
    }

    std::string dir_;
    senvora_emu* emu_ = nullptr;
    bool isPiped_ = false;
};

std::string dump(const ToolRun& r) { return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err; }

TEST_F(CaptureTool, ListShowsEachBoardWithItsDetails) {
    addBoard("usb2", "SV2-0001");
    addBoard("usb3", "SV3-0002");
    ToolRun r = tool({"--list"});
    ASSERT_EQ(r.code, 0) << dump(r);
    std::istringstream lines(r.out);
    std::string header, first, second;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    // usb2 preset: firmware 3.20, CPLD 40 dated 21-06-06.
    EXPECT_NE(first.find("SV2-0001"), std::string::npos) << r.out;
    EXPECT_NE(first.find("USB 2"), std::string::npos) << r.out;
    EXPECT_NE(first.find("3.20"), std::string::npos) << r.out;
    EXPECT_NE(first.find("40"), std::string::npos) << r.out;
    EXPECT_NE(first.find("2021-06-06"), std::string::npos) << r.out;
    EXPECT_EQ(first.rfind("0 ", 0), 0u) << r.out;
    EXPECT_NE(second.find("SV3-0002"), std::string::npos) << r.out;
    EXPECT_NE(second.find("USB 3"), std::string::npos) << r.out;
    EXPECT_EQ(second.rfind("1 ", 0), 0u) << r.out;
}

TEST_F(CaptureTool, ExitCodesTellNoBoardFromPermission) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    // No board on the bus at all.
    for (const Case& c : {Case{{"--list"}, 2, "no boards found"}, Case{{"-n", "1"}, 2, "no board found"}}) {
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.code, c.code) << dump(r);
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << dump(r);
    }
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    ASSERT_EQ(senvora_emu_board_set_access(b, 0), 0);
    for (const Case& c : {Case{{"--list"}, 3, "permission denied"}, Case{{"-n", "1"}, 3, "permission denied"},
                          Case{{"-d", "3", "-n", "1"}, 2, "no board with index 3"},
                          Case{{"-s", "NOPE", "-n", "1"}, 3, "permission denied"}}) {
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.code, c.code) << dump(r);
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << dump(r);
        if (c.code == 3) {
            EXPECT_NE(r.err.find("udev"), std::string::npos) << dump(r);
        }
    }
    ASSERT_EQ(senvora_emu_board_set_access(b, 1), 0);
    ToolRun r = tool({"-s", "NOPE", "-n", "1"});
    EXPECT_EQ(r.code, 2) << dump(r);
}

TEST_F(CaptureTool, UsageErrorsExitWithOne) {
    writeText("bad.txt", "0x3012 = 0x0100\n# fine\n0x3014 == 5\n");
    writeText("long.txt", "0x3012 = 0x0100\n" + std::string(5000, '#') + "\n");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    for (const Case& c : {Case{{"--bogus"}, "unknown option"}, Case{{"-W", "0"}, "width"},
                          Case{{"-o", "same.png", "-n", "2"}, "same name"},
                          Case{{"-o", "{nope}.png"}, "unknown field"},
                          Case{{"--regs", "bad.txt"}, "bad.txt:3:"},
                          Case{{"--regs", "missing.txt"}, "cannot read"},
                          // A list that never ends is refused before it is read.
                          Case{{"--regs", "/dev/zero", "-n", "1"}, "register file '/dev/zero' is a character device"},
                          Case{{"--regs", "long.txt"}, "long.txt:2: line longer than 1024 characters"}}) {
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.code, 1) << dump(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << dump(r);
    }
    ToolRun help = tool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
}

TEST_F(CaptureTool, RegisterListAndControlsReachTheSensor) {
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    writeText("sensor.txt",
              "# test list\n"
              "0x3012 = 0x0100   # coarse integration\n"
              "delay 5\n"
              "12308 = 300\n");  // 0x3014
    // Its top-level code notes each run: a script runs once, on the board.
    writeText("ctrl.lua",
              "local f = io.open('runs', 'a') f:write('run\\n') f:close()\n"
              "function gain(v) writeReg(0x3060, v) end\n");
    ToolRun r = tool({"--regs", "sensor.txt", "--controls", "ctrl.lua", "--set", "gain=77", "-n", "0"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(sensor(b, 0x3012), 0x100u);
    EXPECT_EQ(sensor(b, 0x3014), 300u);
    EXPECT_EQ(sensor(b, 0x3060), 77u);
    EXPECT_EQ(slurp(dir_ + "/runs"), "run\n");

    ToolRun missing = tool({"--controls", "ctrl.lua", "--set", "nosuch=1", "-n", "0"});
    EXPECT_EQ(missing.code, 5) << dump(missing);
}

// Reads an 8-bit grey PNG; empty on failure.
std::vector<uint8_t> readGreyPng(const std::string& path, uint32_t& w, uint32_t& h) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    std::vector<uint8_t> px;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return px;
    img.format = PNG_FORMAT_GRAY;
    px.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) px.clear();
    w = img.width;
    h = img.height;
    return px;
}

TEST_F(CaptureTool, SavesTheFramesTheBoardSent) {
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    ASSERT_EQ(mkdir((dir_ + "/shots").c_str(), 0755), 0);

    ToolRun png = tool({"-n", "3", "-o", "shots/{serial}_{index:03}.{ext}"});
    ASSERT_EQ(png.code, 0) << dump(png);
    EXPECT_NE(png.out.find("frames: 3"), std::string::npos) << png.out;
    EXPECT_NE(png.out.find("errors: none"), std::string::npos) << png.out;
    int last = -1;
    for (int i = 0; i < 3; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/shots/SV2-0001_%03d.png", i);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> px = readGreyPng(dir_ + name, w, h);
        ASSERT_FALSE(px.empty()) << name;
        EXPECT_EQ(w, 640u);
        EXPECT_EQ(h, 480u);
        int k = frameNumber(b, px);
        EXPECT_GT(k, last) << name << " is not a later frame of the stream";
        last = k;
    }

    ToolRun raw = tool({"-n", "1", "-f", "raw", "-o", "f{index}.{ext}"});
    ASSERT_EQ(raw.code, 0) << dump(raw);
    std::string bytes = slurp(dir_ + "/f0.raw");
    EXPECT_GE(frameNumber(b, std::vector<uint8_t>(bytes.begin(), bytes.end())), 0);

    ToolRun jpeg = tool({"-n", "1", "-f", "jpeg", "-o", "f{index}.{ext}"});
    ASSERT_EQ(jpeg.code, 0) << dump(jpeg);
    std::string jpg = slurp(dir_ + "/f0.jpg");
    ASSERT_GT(jpg.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(jpg[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(jpg[1]), 0xD8);
    EXPECT_EQ(static_cast<uint8_t>(jpg[jpg.size() - 1]), 0xD9);
}

// Odd widths and heights of every picture format: each frame becomes an
// image of its size (the sanitizer builds catch a read past the frame);
// RAW_D and MON_D frames one image of both pictures side by side.
TEST_F(CaptureTool, OddSizesOfEveryFormatAreSaved) {
    const char* formats[] = {"raw", "mon", "rgb", "yuv", "raw_d", "mon_d"};
    const char* sizes[][2] = {{"641", "479"}, {"3", "3"}};
    for (const char* fmt : formats)
        for (const auto& sz : sizes) {
            SCOPED_TRACE(std::string(fmt) + " " + sz[0] + "x" + sz[1]);
            senvora_emu_free(emu_);  // a fresh bus: one board each
            emu_ = senvora_emu_new();
            ASSERT_NE(emu_, nullptr);
            senvora_emu_board_config cfg;
            ASSERT_EQ(senvora_emu_board_config_init(&cfg, "usb2"), 0);
            ASSERT_EQ(senvora_emu_board_config_set(&cfg, "format", fmt), 0);
            ASSERT_EQ(senvora_emu_board_config_set(&cfg, "width", sz[0]), 0);
            ASSERT_EQ(senvora_emu_board_config_set(&cfg, "height", sz[1]), 0);
            ASSERT_EQ(senvora_emu_board_config_set(&cfg, "fps", "30"), 0);
            ASSERT_NE(senvora_emu_add_board(emu_, &cfg), nullptr);
            ToolRun r = tool({"-W", sz[0], "-H", sz[1], "-F", fmt, "-n", "1", "-o", "odd.{ext}"});
            ASSERT_EQ(r.code, 0) << dump(r);
            EXPECT_NE(r.out.find("errors: none"), std::string::npos) << dump(r);
            EXPECT_GT(slurp(dir_ + "/odd.png").size(), 50u) << dump(r);
            // The doubled formats' two pictures side by side: one image
            // twice as wide, as every layer shows them.
            uint32_t w = 0, h = 0;
            EXPECT_FALSE(readGreyPng(dir_ + "/odd.png", w, h).empty());
            bool doubled = std::strstr(fmt, "_d") != nullptr;
            EXPECT_EQ(w, std::stoul(sz[0]) * (doubled ? 2 : 1));
            EXPECT_EQ(h, std::stoul(sz[1]));
        }
}

TEST_F(CaptureTool, JpegFramesAreSavedAsTheyCome) {
    senvora_emu_board_config cfg;
    ASSERT_EQ(senvora_emu_board_config_init(&cfg, "usb3"), 0);
    cfg.source = SENVORA_EMU_SOURCE_JPEG;
    cfg.format = 3;  // FORMAT_MODE_JPG
    ASSERT_NE(senvora_emu_add_board(emu_, &cfg), nullptr);
    ToolRun r = tool({"-F", "jpg", "-n", "2", "-f", "png", "-o", "j{index}.{ext}"});
    ASSERT_EQ(r.code, 0) << dump(r);
    for (const char* name : {"/j0.jpg", "/j1.jpg"}) {
        std::string jpg = slurp(dir_ + name);
        ASSERT_GT(jpg.size(), 4u) << name;
        EXPECT_EQ(jpg.substr(0, 2), "\xFF\xD8") << name;
        EXPECT_EQ(jpg.substr(jpg.size() - 2), "\xFF\xD9") << name;
    }
}

TEST_F(CaptureTool, CaptureErrorsAreCountedByNameAndExitWithFour) {
    addBoard("usb2", "SV2-0001");
    // The board sends 640 x 480 frames; asking for 320 x 240 makes every one
    // the wrong length.
    ToolRun r = tool({"-W", "320", "-H", "240", "-n", "2", "--timeout", "2", "-f", "none"});
    EXPECT_EQ(r.code, 4) << dump(r);
    EXPECT_NE(r.out.find("errors: USB_CAMERA_DATA_LEN_ERROR"), std::string::npos) << dump(r);
}

// Every number the tool reads is decimal unless it starts with 0x: a
// leading zero is a digit, not an octal prefix, and nothing may trail it.
TEST_F(CaptureTool, NumbersAreDecimalUnlessHex) {
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    writeText("regs.txt", "0x3012 = 0100\n0x3014 = 09\n12308 = 0x0A\n");  // 0x3014 again, last wins
    ToolRun r = tool({"--regs", "regs.txt", "-n", "0"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(sensor(b, 0x3012), 100u);
    EXPECT_EQ(sensor(b, 0x3014), 10u);

    std::ofstream(dir_ + "/nul.txt") << std::string("0x3012 = 5\0garbage\n", 19);
    ToolRun nul = tool({"--regs", "nul.txt", "-n", "0"});
    EXPECT_EQ(nul.code, 1) << dump(nul);
    EXPECT_NE(nul.err.find("nul.txt:1:"), std::string::npos) << dump(nul);

    // -W 0640 is 640 wide: frames of the board's 640 x 480 arrive whole.
    struct Case {
        std::vector<std::string> args;
        const char* file;
    };
    for (const Case& c : {Case{{"-W", "0640", "-n", "1", "-f", "raw", "-o", "w{index}.raw"}, "w0.raw"},
                          Case{{"-n", "1", "-f", "raw", "-o", "f_{index:08}.raw"}, "f_00000000.raw"},
                          Case{{"-n", "1", "-f", "raw", "-o", "g_{index:010}.raw"}, "g_0000000000.raw"}}) {
        ToolRun run = tool(c.args);
        EXPECT_EQ(run.code, 0) << dump(run);
        std::string bytes = slurp(dir_ + "/" + c.file);
        EXPECT_EQ(bytes.size(), 640u * 480u) << c.file;
    }
}

// A serial of ".." in {serial} cannot walk out of the directory the
// pattern names: leading dots become '_'.
TEST_F(CaptureTool, BoardSerialStaysInsideTheOutputDirectory) {
    addBoard("usb2", "..");
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/a/b/__/__'").c_str()), 0);
    ToolRun r = tool({"-n", "1", "-f", "raw", "-o", "{serial}/{serial}/x_{index}.raw"}, "a/b");
    EXPECT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(slurp(dir_ + "/a/b/__/__/x_0.raw").size(), 640u * 480u);
    struct stat st;
    EXPECT_NE(stat((dir_ + "/x_0.raw").c_str(), &st), 0) << "written two directories up";
}

// Ctrl-C and SIGTERM end a control script that never returns, and the tool
// exits with its code for an interrupted set-up. Each comes twice, the copy
// once the first was taken, as a terminal's Ctrl-C does when a `timeout` in
// the group passes it on: that is one stop, not a second Ctrl-C.
TEST_F(CaptureTool, SignalStopsALoopingControlScript) {
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    // The script marks a register, then loops: once the mark is there, it runs.
    writeText("loop.lua", "function f(v) writeReg(0x3000, v) while true do end end\n");
    for (int sig : {SIGINT, SIGTERM}) {
        ASSERT_EQ(senvora_emu_board_sensor_write(b, 0x36, 0x3000, 0), 0);
        pid_t pid = start({"--controls", "loop.lua", "--set", "f=1", "-n", "0"});
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitFor([&] {
            uint32_t v = 0;
            return senvora_emu_board_sensor_read(b, 0x36, 0x3000, &v) == 0 && v == 1;
        }));
        kill(pid, sig);
        EXPECT_TRUE(waitFor([&] { return signalTaken(pid, sig); }));
        kill(pid, sig);
        ToolRun r = finish(pid, std::chrono::seconds(10));
        EXPECT_EQ(r.code, 130) << "signal " << sig << "\n" << dump(r);
        EXPECT_NE(r.err.find("control script interrupted"), std::string::npos) << dump(r);
    }
}

// -c sets several controls (clamped to the ranges the script declares),
// --get reads one back through its get function, --list-controls shows the
// declarations without a board.
TEST_F(CaptureTool, ControlsByNameWithDeclaredRanges) {
    writeText("sensor.lua",
              "function gain(v) writeReg(0x3060, v) end\n"
              "function get_gain() local s, v = readReg(0x3060) assert(s == 0) return v end\n"
              "function exposure(v) writeReg(0x3012, v) end\n"
              "controls = { { func = 'gain', name = 'Analog gain', min = 16, max = 1023, get = 'get_gain' },\n"
              "             { func = 'exposure', min = 1, default = 100 } }\n");
    ToolRun list = tool({"--controls", "sensor.lua", "--list-controls"});
    ASSERT_EQ(list.code, 0) << dump(list);
    EXPECT_NE(list.out.find("gain                  Analog gain"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("1023"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("exposure"), std::string::npos) << list.out;

    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    ToolRun r = tool({"--controls", "sensor.lua", "-c", "gain=5000,exposure=0640", "--get", "gain", "-n", "0"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_EQ(sensor(b, 0x3060), 1023u);
    EXPECT_EQ(sensor(b, 0x3012), 640u);
    EXPECT_NE(r.out.find("gain = 1023"), std::string::npos) << dump(r);
    EXPECT_NE(r.err.find("outside its declared range 16..1023"), std::string::npos) << dump(r);

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    for (const Case& c : {Case{{"--controls", "sensor.lua", "--get", "exposure", "-n", "0"}, 5,
                               "exposure cannot be read: its declaration names no get function"},
                          Case{{"-c", "gain=1", "-n", "0"}, 1, "need --controls"},
                          Case{{"--controls", "sensor.lua", "-c", "gain", "-n", "0"}, 1, "invalid -c"}}) {
        ToolRun e = tool(c.args);
        EXPECT_EQ(e.code, c.code) << dump(e);
        EXPECT_NE(e.err.find(c.says), std::string::npos) << dump(e);
    }
}

// --write-reg and --read-reg print each access with its I2C status; a
// sensor that does not answer makes the status and exit code 5 (a USB 3
// board, which reports the I2C status byte).
TEST_F(CaptureTool, RegisterAccessesShowTheI2cStatus) {
    senvora_emu_board* b = addBoard("usb3", "SV3-0001");
    ASSERT_EQ(senvora_emu_board_sensor_write(b, 0x36, 0x3014, 0x1234), 0);
    ToolRun r = tool({"--write-reg", "0x3012=0x0100", "--read-reg", "0x3012,0x3014", "-n", "0"});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_NE(r.out.find("write 0x3012 = 0x0100  USB_CAMERA_NO_ERROR"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read  0x3012 = 0x0100  USB_CAMERA_NO_ERROR"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read  0x3014 = 0x1234  USB_CAMERA_NO_ERROR"), std::string::npos) << r.out;

    ASSERT_EQ(senvora_emu_board_set_i2c_status(b, 7), 0);  // every read NACKed
    ToolRun nack = tool({"--i2c-mode", "8_8", "--read-reg", "0x16", "-n", "0"});
    EXPECT_EQ(nack.code, 5) << dump(nack);
    EXPECT_NE(nack.out.find("read  0x16 failed  I2C status 7 (NACK"), std::string::npos) << dump(nack);
}

// -o - sends the raw frames, whole and in order, down a pipe; the summary
// goes to standard error.
TEST_F(CaptureTool, RawFramesDownAPipe) {
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    // A control script that prints: its text must not land in the stream.
    writeText("chatty.lua", "print('hello from the script') function f(v) print('set', v) end\n");
    int fd = -1;
    isPiped_ = true;
    pid_t pid = start({"--controls", "chatty.lua", "--set", "f=1", "-n", "5", "-o", "-"}, "", &fd);
    ASSERT_GT(pid, 0);
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    ToolRun r = finish(pid);
    ASSERT_EQ(r.code, 0) << dump(r);
    const size_t frame = 640 * 480;
    ASSERT_EQ(got.size(), 5 * frame);
    int last = -1;
    for (size_t i = 0; i < 5; ++i) {
        int k = frameNumber(b, std::vector<uint8_t>(got.begin() + i * frame, got.begin() + (i + 1) * frame));
        EXPECT_GT(k, last) << "frame " << i;
        last = k;
    }
    EXPECT_NE(r.err.find("frames: 5 delivered"), std::string::npos) << dump(r);
    EXPECT_NE(r.err.find("hello from the script"), std::string::npos) << dump(r);

    ToolRun png = tool({"-n", "1", "-o", "-", "-f", "png"});
    EXPECT_EQ(png.code, 1) << dump(png);
}

// Single-frame mode: a software trigger per frame, or the board's trigger
// input; boards without the mode are refused.
TEST_F(CaptureTool, TriggeredFrames) {
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    ToolRun soft = tool({"--trigger", "-n", "3", "-f", "raw", "-o", "t{index}.raw"});
    ASSERT_EQ(soft.code, 0) << dump(soft);
    for (const char* name : {"/t0.raw", "/t1.raw", "/t2.raw"}) {
        std::string bytes = slurp(dir_ + name);
        EXPECT_GE(frameNumber(b, std::vector<uint8_t>(bytes.begin(), bytes.end())), 0) << name;
    }

    pid_t pid = start({"--trigger=external", "-n", "2", "-f", "none", "--timeout", "10"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return streamState(b).trigger_mode == 1; }));
    // A pulse every 300 ms until the tool has its two frames (the pulses
    // start before the tool waits, so their count is not the point).
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 60 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
        senvora_emu_board_trigger(b);
        usleep(300000);
    }
    ASSERT_EQ(ended, pid) << "the tool did not end after 60 triggers";
    ToolRun ext;
    ext.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ext.out = slurp(dir_ + "/stdout");
    ext.err = slurp(dir_ + "/stderr");
    EXPECT_EQ(ext.code, 0) << dump(ext);
    EXPECT_NE(ext.out.find("frames: 2 delivered"), std::string::npos) << dump(ext);

    ToolRun none = tool({"--trigger=external", "-n", "1", "-f", "none", "--timeout", "1"});
    EXPECT_EQ(none.code, 4) << dump(none);
    EXPECT_NE(none.err.find("no trigger arrived"), std::string::npos) << dump(none);
}

TEST_F(CaptureTool, BoardsWithoutSingleFrameModeRefuseTrigger) {
    addBoard("usb3", "SV3-0001");
    ToolRun r = tool({"--trigger", "-n", "1", "-f", "none"});
    EXPECT_EQ(r.code, 5) << dump(r);
    EXPECT_NE(r.err.find("trigger mode"), std::string::npos) << dump(r);
}

// What the summary says when things go wrong, and the exit code.
TEST_F(CaptureTool, SummaryTellsWhatHappened) {
    addBoard("usb2", "SV2-0001");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::vector<const char*> out;      // each in standard output
        std::vector<const char*> notOut;   // none in standard output
        std::vector<const char*> err;      // each in standard error
    };
    const std::vector<Case> cases = {
        {"size mismatch", {"-W", "1280", "-H", "720", "-n", "5", "--timeout", "2", "-f", "none", "--quiet"}, 4,
         {"frames: 0 delivered", "library: ", "frames of 307200 bytes arrive; 1280 x 720 x 1 = 921600 configured"},
         {"frames/s", "MB/s"}, {}},
        {"JPEG mode on a RAW stream", {"-F", "jpg", "-n", "3", "-o", "j{index}.{ext}"}, 4,
         {"3 empty", "not written"}, {}, {}},
        {"missing directory", {"-n", "2", "-o", "nodir/{index}.png"}, 6, {}, {"frames:"},
         {"cannot write frames into 'nodir'"}},
        {"write failure", {"-n", "1", "-f", "raw", "-o", "/dev/full"}, 6, {"errors: write failed 1"}, {},
         {"cannot write '/dev/full'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.code, c.code) << dump(r);
        for (const char* t : c.out) EXPECT_NE(r.out.find(t), std::string::npos) << t << "\n" << dump(r);
        for (const char* t : c.notOut) EXPECT_EQ(r.out.find(t), std::string::npos) << t << "\n" << dump(r);
        for (const char* t : c.err) EXPECT_NE(r.err.find(t), std::string::npos) << t << "\n" << dump(r);
    }
    struct stat st;
    EXPECT_NE(stat((dir_ + "/j0.jpg").c_str(), &st), 0) << "an empty frame was written";
    // --quiet kept the library's lines off standard error.
    ToolRun quiet = tool({"-W", "1280", "-H", "720", "-n", "1", "--timeout", "1", "-f", "none", "--quiet"});
    EXPECT_EQ(quiet.err.find("RECEIVE_LENGTH"), std::string::npos) << dump(quiet);
}

TEST_F(CaptureTool, ListByVendorShowsTheSerial) {
    addBoard("usb2", "SV2-0001");
    ToolRun r = tool({"--list", "--vid", std::to_string(SENVORA_USB2_VID_FOR_TEST)});
    ASSERT_EQ(r.code, 0) << dump(r);
    EXPECT_NE(r.out.find("SV2-0001"), std::string::npos) << r.out;
}

// A board unplugged while the tool captures, and a board that another
// program holds: each says so and has its own exit code.
TEST_F(CaptureTool, UnpluggedAndBusyBoards) {
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    // 30 frames/s: a stream as fast as the host takes data would leave the
    // emulated bus little time for the other programs' requests.
    ASSERT_EQ(senvora_emu_board_set_fps(b, 30), 0);
    pid_t holder = start({"-t", "30", "-f", "none", "--quiet"});
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(waitFor([&] { return streamState(b).streaming == 1; }));  // the first tool holds the board
    std::string firstOut = dir_ + "/first";
    ASSERT_EQ(std::rename((dir_ + "/stderr").c_str(), firstOut.c_str()), 0);
    ToolRun busy = tool({"-n", "1", "-f", "none"});
    EXPECT_EQ(busy.code, 8) << dump(busy);
    EXPECT_NE(busy.err.find("in use by another program"), std::string::npos) << dump(busy);
    ToolRun list = tool({"--list"});
    EXPECT_NE(list.out.find("in use by another program"), std::string::npos) << dump(list);
    ASSERT_EQ(senvora_emu_board_unplug(b), 0);
    ToolRun gone = finish(holder, std::chrono::seconds(20));
    EXPECT_EQ(gone.code, 7) << dump(gone);
    EXPECT_NE((gone.err + slurp(firstOut)).find("board disconnected"), std::string::npos) << dump(gone);
}

// A program killed while it streams leaves its board streaming, half-way
// through a frame; the next program's start stops that stream before it
// submits its transfers, so its first frame is whole and nothing is lost.
TEST_F(CaptureTool, StreamLeftRunningByAKilledProgram) {
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    ASSERT_EQ(senvora_emu_board_set_fps(b, 30), 0);
    // 2 KiB transfers: the 32 of them hold 64 KiB of a 300 KiB frame, so a
    // board whose program stopped reaping stops in the middle of a frame.
    pid_t pid = start({"--trans-lvl", "1", "-t", "30", "-f", "none", "--quiet"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return streamState(b).frames_sent >= 2; }));
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const uint64_t wire = 640 * 480 + 512;  // a frame's packets and its marker
    ASSERT_TRUE(waitFor([&] {
        const senvora_emu_stream_state st = streamState(b);
        return st.urbs_pending == 0 && st.bytes_sent % wire != 0;
    })) << "the board did not stop inside a frame";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(streamState(b).streaming, 1u) << "the board stopped streaming with its program";

    ToolRun next = tool({"-n", "3", "-f", "none"});
    EXPECT_EQ(next.code, 0) << dump(next);
    EXPECT_NE(next.out.find("frames: 3 delivered, 0 lost"), std::string::npos) << dump(next);
}

// Frames the board counted but the host never saw are in the summary, with
// their cause, from the library's stream statistics.
TEST_F(CaptureTool, LostFramesAreCountedWithTheirCause) {
    senvora_emu_board* b = addBoard("usb2", "SV2-0001");
    ASSERT_EQ(senvora_emu_board_stream_fault(b, SENVORA_EMU_STREAM_COUNTER_GAP, 3, 1, 2), 0);
    ToolRun r = tool({"-n", "6", "-f", "none"});
    EXPECT_EQ(r.code, 4) << dump(r);
    EXPECT_NE(r.out.find("frames: 6 delivered, 2 lost"), std::string::npos) << dump(r);
    EXPECT_NE(r.out.find("lost: 2 counter gap"), std::string::npos) << dump(r);
}

}  // namespace
