// senvora-capture run as a separate process against boards emulated in this
// process: listing, selection, permission and no-board exit codes, register
// lists and controls, and frames saved as raw, PNG and JPEG compared with
// what the board sent.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

    // Runs the tool with args in dir_, the emulated bus inherited through
    // the environment (UMOCKDEV_DIR, the preload).
    ToolRun tool(const std::vector<std::string>& args) {
        std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
            std::vector<char*> argv{const_cast<char*>(SENVORA_CAPTURE_TOOL)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ToolRun r;
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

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

    void writeText(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name) << text;
    }

    std::string dir_;
    senvora_emu* emu_ = nullptr;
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
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    for (const Case& c : {Case{{"--bogus"}, "unknown option"}, Case{{"-W", "0"}, "width"},
                          Case{{"-o", "same.png", "-n", "2"}, "same name"},
                          Case{{"-o", "{nope}.png"}, "unknown field"},
                          Case{{"--regs", "bad.txt"}, "bad.txt:3:"},
                          Case{{"--regs", "missing.txt"}, "cannot read"}}) {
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
    writeText("ctrl.lua", "function gain(v) writeReg(0x3060, v) end\n");
    ToolRun r = tool({"--regs", "sensor.txt", "--controls", "ctrl.lua", "--set", "gain=77", "-n", "0"});
    ASSERT_EQ(r.code, 0) << dump(r);
    uint32_t v = 0;
    ASSERT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3012, &v), 0);
    EXPECT_EQ(v, 0x100u);
    ASSERT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3014, &v), 0);
    EXPECT_EQ(v, 300u);
    ASSERT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3060, &v), 0);
    EXPECT_EQ(v, 77u);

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

}  // namespace
