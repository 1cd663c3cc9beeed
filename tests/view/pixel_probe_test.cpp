// The viewer's read-out of one pixel: the sample values each layout holds
// there, the format named as the options spell it, and the pixels that lie
// outside the picture or past a short frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pixel_probe.h"

using namespace senvora_view;

namespace {

// Builds a frame whose u32Size is the count of bytes given, not the size that width, height and
// pixelBytes imply, so a case makes a short frame just by listing fewer bytes.
FrameCopy frame(int fmt, Uint32 w, Uint32 h, Uint8 pixelBytes, std::vector<Uint8> bytes) {
    FrameCopy f;
    f.cfg.emImageFmtMode = static_cast<format_mode>(fmt);
    f.cfg.u32Width = w;
    f.cfg.u32Height = h;
    f.cfg.u8PixelBytes = pixelBytes;
    // Every stored bit counts as significant: 8 for one byte a pixel, 16 for two.
    f.cfg.u8PixelBits = static_cast<Uint8>(8 * pixelBytes);
    // The size has to be taken before the move below, which leaves bytes without its contents.
    f.cfg.u32Size = static_cast<Uint32>(bytes.size());
    f.data = std::move(bytes);
    return f;
}

}  // namespace

// Samples are expected as stored, not scaled for display: RGB565 bytes 1F F8 form 0xF81F, so r is
// 31, g 0 and b 31. In the short 2x2 frame of two-byte pixels, pixel (1,1) would start at byte 6,
// but only bytes 0 to 5 exist.
TEST(PixelProbe, ValuesOfEveryLayout) {
    const struct {
        const char* what;
        FrameCopy f;
        // Signed, so that a case can ask for x = -1.
        long long x, y;
        // Compared as a whole string, so key order and spacing count too.
        const char* json;  // null: no such pixel
    } cases[] = {
        {"raw 8", frame(FORMAT_MODE_RAW, 2, 2, 1, {1, 2, 3, 4}), 1, 1, R"({"x":1,"y":1,"format":"raw","value":4})"},
        {"mon 16 little-endian", frame(FORMAT_MODE_MON, 2, 1, 2, {0x34, 0x12, 0xCD, 0xAB}), 1, 0,
         R"({"x":1,"y":0,"format":"mon","value":43981})"},
        // The doubled formats: two pictures side by side, 2W wide.
        {"raw_d right picture", frame(FORMAT_MODE_RAW_D, 2, 1, 1, {1, 2, 3, 4}), 3, 0,
         R"({"x":3,"y":0,"format":"raw_d","value":4})"},
        {"mon_d second row", frame(FORMAT_MODE_MON_D, 1, 2, 1, {1, 2, 3, 4}), 0, 1,
         R"({"x":0,"y":1,"format":"mon_d","value":3})"},
        {"yuyv odd pixel", frame(FORMAT_MODE_YUV, 2, 1, 2, {10, 20, 30, 40}), 1, 0,
         R"({"x":1,"y":0,"format":"yuv","Y":30,"U":20,"V":40})"},
        {"rgb565", frame(FORMAT_MODE_RGB, 1, 1, 2, {0x1F, 0xF8}), 0, 0,
         R"({"x":0,"y":0,"format":"rgb","r":31,"g":0,"b":31})"},
        {"jpeg names no samples", frame(FORMAT_MODE_JPG, 4, 4, 1, {0xFF, 0xD8}), 2, 2,
         R"({"x":2,"y":2,"format":"jpg"})"},
        {"statistics", frame(FORMAT_MODE_STATS, 4, 4, 1, {}), 0, 0, R"({"x":0,"y":0,"format":"stats"})"},
        {"left of the picture", frame(FORMAT_MODE_RAW, 2, 2, 1, {1, 2, 3, 4}), -1, 0, nullptr},
        {"right of a doubled picture", frame(FORMAT_MODE_RAW_D, 2, 1, 1, {1, 2, 3, 4}), 4, 0, nullptr},
        {"below the picture", frame(FORMAT_MODE_RAW, 2, 2, 1, {1, 2, 3, 4}), 0, 2, nullptr},
        {"past a short frame", frame(FORMAT_MODE_RAW, 2, 2, 2, {1, 2, 3, 4, 5, 6}), 1, 1, nullptr},
        {"yuyv pair cut short", frame(FORMAT_MODE_YUV, 2, 1, 2, {10, 20, 30}), 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        const bool found = pixelJson(c.f, c.x, c.y, out);
        // A failed EXPECT does not end the test, so the check below still needs its own test for
        // null before comparing the text.
        EXPECT_EQ(found, c.json != nullptr) << c.what;
        if (found && c.json) {
            EXPECT_EQ(out, c.json) << c.what;
        }
    }
}
