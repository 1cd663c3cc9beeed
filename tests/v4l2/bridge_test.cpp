// senvora-v4l2 where no loopback module is loaded: the board formats as
// V4L2 formats, what the device checks say of a path that is not a
// loopback output, and the command line of the built tool (the options it
// takes over from senvora-capture, its own, and the order of its checks:
// the device is looked at before any board is needed).
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "loopback.h"
#include "messages.h"
#include "pixel_map.h"

namespace {

using bridge::V4l2Format;

SenvoraCfg config(format_mode f, Uint8 bytes, Uint8 bits, Uint32 w = 640, Uint32 h = 480) {
    SenvoraCfg c{};
    c.emImageFmtMode = f;
    c.u8PixelBytes = bytes;
    c.u8PixelBits = bits;
    c.u32Width = w;
    c.u32Height = h;
    return c;
}

struct MapCase {
    SenvoraCfg cfg;
    const char* bayer;
    uint32_t fourcc;        // 0: refused
    uint32_t width, bytesPerLine, sizeImage;
    const char* why;        // refused: a piece of the reason
};

TEST(V4l2Bridge, FormatMap) {
    const MapCase cases[] = {
        {config(FORMAT_MODE_RAW, 1, 8), "rggb", V4L2_PIX_FMT_SRGGB8, 640, 640, 640 * 480, nullptr},
        {config(FORMAT_MODE_RAW, 1, 8), "grbg", V4L2_PIX_FMT_SGRBG8, 640, 640, 640 * 480, nullptr},
        {config(FORMAT_MODE_RAW, 1, 8), "bggr", V4L2_PIX_FMT_SBGGR8, 640, 640, 640 * 480, nullptr},
        {config(FORMAT_MODE_RAW, 1, 8), "none", V4L2_PIX_FMT_GREY, 640, 640, 640 * 480, nullptr},
        {config(FORMAT_MODE_RAW, 2, 10), "rggb", V4L2_PIX_FMT_SRGGB10, 640, 1280, 1280 * 480, nullptr},
        {config(FORMAT_MODE_RAW, 2, 12), "gbrg", V4L2_PIX_FMT_SGBRG12, 640, 1280, 1280 * 480, nullptr},
        {config(FORMAT_MODE_RAW, 2, 16), "none", V4L2_PIX_FMT_Y16, 640, 1280, 1280 * 480, nullptr},
        {config(FORMAT_MODE_RAW, 2, 9), "rggb", 0, 0, 0, 0, "--pixel-bits 10, 12, 14 or 16"},
        // Monochrome frames are grey whatever the colour filter order says.
        {config(FORMAT_MODE_MON, 1, 8), "rggb", V4L2_PIX_FMT_GREY, 640, 640, 640 * 480, nullptr},
        {config(FORMAT_MODE_MON, 2, 10), "rggb", V4L2_PIX_FMT_Y10, 640, 1280, 1280 * 480, nullptr},
        {config(FORMAT_MODE_YUV, 1, 8), "rggb", V4L2_PIX_FMT_YUYV, 640, 1280, 1280 * 480, nullptr},
        {config(FORMAT_MODE_YUV, 1, 8, 641), "rggb", 0, 0, 0, 0, "even width"},
        {config(FORMAT_MODE_RGB, 1, 8), "rggb", V4L2_PIX_FMT_RGB565, 640, 1280, 1280 * 480, nullptr},
        {config(FORMAT_MODE_JPG, 1, 8), "rggb", V4L2_PIX_FMT_MJPEG, 640, 0, 640 * 480 * 2, nullptr},
        // The doubled formats: the two pictures side by side.
        {config(FORMAT_MODE_RAW_D, 1, 8), "rggb", V4L2_PIX_FMT_SRGGB8, 1280, 1280, 1280 * 480, nullptr},
        {config(FORMAT_MODE_MON_D, 2, 16), "rggb", V4L2_PIX_FMT_Y16, 1280, 2560, 2560 * 480, nullptr},
        {config(FORMAT_MODE_RAW, 3, 8), "rggb", 0, 0, 0, 0, "-B 1 or 2"},
        {config(FORMAT_MODE_RAW, 1, 8), "rgbg", 0, 0, 0, 0, "rggb, grbg, gbrg, bggr or none"},
        {config(FORMAT_MODE_STATS, 1, 8), "rggb", 0, 0, 0, 0, "no V4L2 format"},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(std::string("format ") + std::to_string(c.cfg.emImageFmtMode) + " bytes " +
                     std::to_string(c.cfg.u8PixelBytes) + " bits " + std::to_string(c.cfg.u8PixelBits) + " " +
                     c.bayer);
        V4l2Format f;
        std::string why;
        const bool ok = bridge::v4l2FormatFor(c.cfg, c.bayer, f, why);
        if (!c.fourcc) {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(ok) << why;
        EXPECT_EQ(bridge::fourccText(f.fourcc), bridge::fourccText(c.fourcc));
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.cfg.u32Height);
        EXPECT_EQ(f.bytesPerLine, c.bytesPerLine);
        EXPECT_EQ(f.sizeImage, c.sizeImage);
    }
}

// A path that is no loopback output: the device check's message names it.
TEST(V4l2Bridge, DeviceThatIsNotALoopbackOutput) {
    const std::string file = SENVORA_V4L2_TEST_DIR "/v4l2_bridge_plain_file";
    std::ofstream(file) << "not a device";
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {"/nonexistent/video42", "no device /nonexistent/video42: load the loopback module"},
        {"/dev/null", "/dev/null is not a V4L2 device (VIDIOC_QUERYCAP"},
        {file, "is not a V4L2 device (not a character device)"},
        {"/", "cannot open /: Is a directory"},
    };
    tool::setProgramName("senvora-v4l2");  // as the bridge's main does
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bridge::Loopback device;
        testing::internal::CaptureStderr();
        const bool ok = device.open(c.path);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_EQ(err.rfind("senvora-v4l2: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    std::remove(file.c_str());
}

// Runs the tool with args (standard error into standard output); its exit
// status and output.
int runTool(const std::string& args, std::string& out) {
    const std::string cmd = "timeout -k 5 60 " SENVORA_V4L2_TOOL " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(V4l2Bridge, CommandLine) {
    const struct {
        const char* args;
        int code;
        const char* says;
    } cases[] = {
        {"--help", 0, "-o, --output DEVICE"},
        {"--help", 0, "-W, --width N"},  // taken over from senvora-capture
        {"--fps 0", 1, "invalid frame rate: '0'"},
        {"--fps 30/x", 1, "invalid frame rate"},
        {"--bayer rgbg", 1, "invalid colour filter order: 'rgbg'"},
        {"--width 0", 1, "invalid width"},
        {"--frames 5 --seconds 2", 1, "give --frames or --seconds, not both"},
        {"--set gain=1", 1, "need --controls FILE"},
        {"--output", 1, "needs a value"},
        {"--bogus", 1, "unknown option '--bogus'"},
        {"-F yuv -W 641 -o /dev/null", 1, "cannot go to a V4L2 device: YUYV rows hold whole pixel pairs"},
        {"-F raw -B 2 --pixel-bits 10 --bayer none --show-format", 0, "Y10 (Y10) 640x480, 1280 bytes per line"},
        {"-F raw -B 2 --pixel-bits 10 --show-format", 0, "SRGGB10 (RG10) 640x480"},  // as docs/v4l2.md runs it
        {"-F raw_d -W 320 -H 240 --show-format", 0, "SRGGB8 (RGGB) 640x240"},
        {"-F jpg --fps 30000/1001 --show-format", 0, "MJPEG (MJPG)"},
        // The device is checked before a board is looked for.
        {"-o /nonexistent/video42", 6, "no device /nonexistent/video42"},
        {"-o /dev/null -d 7", 6, "/dev/null is not a V4L2 device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(runTool(c.args, out), c.code) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

}  // namespace
