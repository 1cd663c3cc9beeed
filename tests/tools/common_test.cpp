// The tools' shared rules where a fault would open a door, take a wrong
// register list or save a wrong picture: the loopback rule (a server asks no
// token on loopback), the register-list reader's refusals, serial text, and
// the picture every tool makes of a frame (the layout table every layer
// reads). The programs' own tests drive the same units through their command
// lines and HTTP.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layout_table.h"
#include "loopback.h"
#include "picture.h"
#include "png_size.h"
#include "png_encode.h"
#include "register_reader.h"
#include "serial_text.h"

namespace {

TEST(Loopback, ListenAddressesAndHostHeaders) {
    struct Case {
        const char* text;
        bool host;    // as a listening address (no port)
        bool header;  // as an HTTP Host header value
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},        {"127.255.3.4", true, true},   {"localhost", true, true},
        {"::1", true, false},             {"[::1]", false, true},        {"[::1]:8000", false, true},
        {"127.0.0.1:8000", false, true},  {"localhost:80", false, true}, {"0:0:0:0:0:0:0:1", true, false},
        {"[0::1]:1", false, true},        {"128.0.0.1", false, false},   {"0.0.0.0", false, false},
        {"::", false, false},             {"[::]", false, false},        {"192.168.1.2", false, false},
        {"localhost.evil.example", false, false},   {"127.0.0.1.nip.io", false, false},
        {"127.0.0.1:8000:1", false, false},         {"127.0.0.1:99999", false, false},
        {"127.0.0.1:", false, false},     {"user@127.0.0.1", false, false}, {"[::1]x", false, false},
        {"[::1", false, false},           {"[127.0.0.1]", false, false}, {"[localhost]", false, false},
        {"", false, false},               {"127.1", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool::isLoopbackHost(c.text), c.host) << c.text;
        EXPECT_EQ(tool::loopbackHostHeader(c.text), c.header) << c.text;
    }
}

// A scratch folder for list files, removed with its files at the end.
class RegisterList : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/senvora-regs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const std::string& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(RegisterList, ReadsWritesAndDelaysWithTheirLines) {
    std::string path = write("good.txt",
                             "# sensor\n0x3012 = 0x0100  # exposure\n\r\n  delay 5 ms\n12308=0100\ndelay\t0\n"
                             "0xFFFFFFFF = 4294967295");  // no newline at the end
    std::vector<tool::RegisterStep> steps;
    ASSERT_EQ(tool::readRegisterList(path, steps), "");
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_FALSE(steps[0].delay);
    EXPECT_EQ(steps[0].reg, 0x3012u);
    EXPECT_EQ(steps[0].value, 0x100u);
    EXPECT_EQ(steps[0].line, 2);
    EXPECT_TRUE(steps[1].delay);
    EXPECT_EQ(steps[1].value, 5u);
    EXPECT_EQ(steps[1].line, 4);
    EXPECT_EQ(steps[2].value, 100u);  // a leading zero is not octal
    EXPECT_TRUE(steps[3].delay);
    EXPECT_EQ(steps[4].reg, 0xFFFFFFFFu);
    EXPECT_EQ(steps[4].line, 7);
}

TEST_F(RegisterList, RefusesWhatIsNoListWithWhereAndWhy) {
    const struct {
        const char* name;
        std::string text;
        const char* expect;
    } cases[] = {
        {"value.txt", "0x3012 = 1\n0x3014 = oops\n", "value.txt:2: expected 'REGISTER = VALUE' with numbers"},
        {"wide.txt", "0x100000000 = 1\n", "wide.txt:1: expected 'REGISTER = VALUE'"},
        {"negative.txt", "0x3012 = -1\n", "negative.txt:1: expected 'REGISTER = VALUE'"},
        {"empty_side.txt", "= 5\n", "empty_side.txt:1: expected 'REGISTER = VALUE'"},
        {"delay.txt", "delay 600001\n", "delay.txt:1: expected 'delay MILLISECONDS' (0..600000)"},
        {"delay_unit.txt", "delay 5 s\n", "delay_unit.txt:1: expected 'delay MILLISECONDS'"},
        {"word.txt", "\n\nwrite 0x3012 1\n", "word.txt:3: expected 'REGISTER = VALUE' or 'delay MILLISECONDS'"},
        {"delayed.txt", "delayed 5\n", "delayed.txt:1: expected 'REGISTER = VALUE' or 'delay"},
        {"nul.txt", std::string("0x3012 = 1\0002\n", 14), "nul.txt:1: expected 'REGISTER = VALUE'"},
        {"long.txt", "1 = 1\n" + std::string(1025, '#') + "\n", "long.txt:2: line longer than 1024 characters"},
        {"big.txt", std::string(1024 * 1024 + 1, '\n'), "big.txt' is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        std::vector<tool::RegisterStep> steps;
        std::string problem = tool::readRegisterList(write(c.name, c.text), steps);
        EXPECT_NE(problem.find(c.expect), std::string::npos) << c.name << ": " << problem;
    }
    // Exactly at the bounds is still a list.
    std::vector<tool::RegisterStep> steps;
    EXPECT_EQ(tool::readRegisterList(write("edge.txt", std::string(1024, '#') + "\n"), steps), "");
    EXPECT_EQ(tool::readRegisterList(write("full.txt", std::string(1024 * 1024, '\n')), steps), "");
}

TEST_F(RegisterList, RefusesFilesThatAreNotTextFiles) {
    std::vector<tool::RegisterStep> steps;
    EXPECT_EQ(tool::readRegisterList(dir_ + "/missing.txt", steps).find("cannot read register file '" + dir_ +
                                                                        "/missing.txt': No such file"),
              0u);
    EXPECT_EQ(tool::readRegisterList("/dev/zero", steps).find("register file '/dev/zero' is a character device"), 0u);
    EXPECT_EQ(tool::readRegisterList(dir_, steps).find("register file '" + dir_ + "' is a directory"), 0u);
    std::string fifo = dir_ + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    files_.push_back(fifo);
    FILE* writer = nullptr;
    // A named pipe is a list too (a shell's <(...)); the writer end is
    // opened by a child so that neither open waits on the other forever.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        writer = std::fopen(fifo.c_str(), "w");
        if (writer) std::fputs("0x10 = 0x20\n", writer);
        _exit(writer && std::fclose(writer) == 0 ? 0 : 1);
    }
    EXPECT_EQ(tool::readRegisterList(fifo, steps), "");
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].value, 0x20u);
}

TEST(SerialText, TextHexOrUnread) {
    const Uint8 text[16] = {'S', 'N', '-', '0', '4', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Uint8 padded[16] = {'A', 'B', ' ', ' ', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Uint8 binary[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Uint8 inner_blank[16] = {'A', ' ', 'B'};
    const Uint8 unread[16] = {};
    EXPECT_EQ(tool::serialText(text), "SN-042");
    EXPECT_EQ(tool::serialText(padded), "AB");
    EXPECT_EQ(tool::serialText(binary), "deadbeef000000000000000000000001");
    EXPECT_EQ(tool::serialText(inner_blank), "41204200000000000000000000000000");
    EXPECT_EQ(tool::serialText(unread), "");
    EXPECT_TRUE(tool::serialMatches("SN-042", text));
    EXPECT_TRUE(tool::serialMatches("534E2D30343200000000000000000000", text));
    EXPECT_TRUE(tool::serialMatches("DEADBEEF000000000000000000000001", binary));
    EXPECT_FALSE(tool::serialMatches("sn-042", text));
    EXPECT_FALSE(tool::serialMatches("", unread));
    EXPECT_FALSE(tool::serialMatches("00000000000000000000000000000000", unread));
}

// A serial as part of a file name: nothing in it reaches another directory
// or makes a hidden name; the capture tool's patterns keep inner dots.
TEST(SerialText, FileNamePart) {
    struct Case {
        std::string serial;
        const char* plain;   // the viewer's snapshots and recordings
        const char* dotted;  // the capture tool's {serial}
    } cases[] = {
        {"SN-042_a", "SN-042_a", "SN-042_a"},
        {"../etc/x", "___etc_x", "___etc_x"},
        {"..", "__", "__"},
        {".hidden", "_hidden", "_hidden"},
        {"v1.2.3", "v1_2_3", "v1.2.3"},
        {"a/./b", "a___b", "a_._b"},
        {std::string("a\0b c", 5), "a_b_c", "a_b_c"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool::serialFileName(c.serial), c.plain) << c.serial;
        EXPECT_EQ(tool::serialFileName(c.serial, true), c.dotted) << c.serial;
    }
}

// The capture tool's picture of a frame, for every row of the layout table
// every layer reads: the library's width and height, and a PNG of that size.
TEST(Picture, FollowsTheLayoutTable) {
    std::vector<LayoutCase> cases = layout_cases();
    ASSERT_FALSE(cases.empty());
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.line);
        SenvoraCfg cfg = layout_cfg(c);
        // A frame without pixel layout has no picture whatever its bytes:
        // a few stand for it (the table's largest such row is 4 GB).
        std::vector<Uint8> bytes(c.want.u32Planes ? c.want.u32Length : 64u, 0x5A);
        tool::Picture pic;
        tool::framePicture(cfg, bytes.data(), bytes.size(), pic);
        EXPECT_EQ(pic.width, static_cast<int>(c.want.u32Width));
        EXPECT_EQ(pic.height, static_cast<int>(c.want.u32Height));
        EXPECT_EQ(tool::pictureBytes(cfg), c.want.u32Planes ? c.want.u32Length : 0u);
        if (!c.want.u32Planes) continue;
        std::string png;
        ASSERT_TRUE(tool::encodePng(pic, png));
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(png_size(png, w, h));
        EXPECT_EQ(w, c.want.u32Width);
        EXPECT_EQ(h, c.want.u32Height);
    }
}

// The doubled formats' two pictures sit side by side in each row; a short
// frame's missing samples are 0, and nothing past its length is read.
TEST(Picture, DoubledFormatsSideBySideAndShortFrames) {
    SenvoraCfg cfg{};
    cfg.emImageFmtMode = FORMAT_MODE_RAW_D;
    cfg.u32Width = 2;
    cfg.u32Height = 2;
    cfg.u8PixelBytes = 2;
    cfg.u8PixelBits = 12;
    // Row 0: left 1, 2 | right 3, 4; row 1: left 5 and nothing more.
    const Uint8 bytes[] = {1, 0, 2, 0, 3, 0, 4, 0x0F, 5, 0};
    tool::Picture pic;
    tool::framePicture(cfg, bytes, sizeof bytes, pic);
    ASSERT_EQ(pic.width, 4);
    ASSERT_EQ(pic.height, 2);
    ASSERT_TRUE(pic.wide);
    EXPECT_EQ(pic.bits, 12);
    EXPECT_EQ(pic.px16, (std::vector<uint16_t>{1, 2, 3, 0x0F04, 5, 0, 0, 0}));
    tool::narrowTo8(pic);
    EXPECT_EQ(pic.px, (std::vector<Uint8>{0, 0, 0, 0xF0, 0, 0, 0, 0}));
}

}  // namespace
