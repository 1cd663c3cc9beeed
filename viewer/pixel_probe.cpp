// Sample values at one pixel; see pixel_probe.h.
#include "pixel_probe.h"

#include "options.h"

namespace senvora_view {

// See pixel_probe.h.
bool pixelJson(const FrameCopy& f, long long x, long long y, std::string& out) {
    const SenvoraCfg& c = f.cfg;
    // Signed 64-bit sizes keep the comparisons with x and y signed, so a negative coordinate is
    // rejected instead of wrapping to a large number.
    const long long w = pictureWidth(c), h = c.u32Height;
    if (x < 0 || y < 0 || x >= w || y >= h) return false;
    const int fmt = c.emImageFmtMode;
    // out is filled before the length checks below, so after false it can hold unfinished JSON and
    // must not be used.
    out = "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"format\":\"" + formatName(fmt) + "\"";
    const size_t n = f.data.size();
    const Uint8* d = f.data.data();
    if (fmt == FORMAT_MODE_RAW || fmt == FORMAT_MODE_MON || fmt == FORMAT_MODE_RAW_D || fmt == FORMAT_MODE_MON_D) {
        const size_t b = c.u8PixelBytes == 2 ? 2 : 1;
        const size_t at = (size_t(y) * size_t(w) + size_t(x)) * b;
        if (at + b > n) return false;
        // Two-byte samples are little-endian: bytes 0x34 0x12 give 0x1234, printed as 4660.
        const unsigned v = b == 2 ? unsigned(d[at]) | unsigned(d[at + 1]) << 8 : d[at];
        out += ",\"value\":" + std::to_string(v);
    } else if (fmt == FORMAT_MODE_YUV) {
        // Two neighbouring pixels share four bytes, Y0 U Y1 V, so x is rounded down to even. In
        // row 0, x = 5 gives pair = 8: Y at 10, U at 9, V at 11.
        const size_t pair = (size_t(y) * size_t(w) + size_t(x & ~1LL)) * 2;
        if (pair + 4 > n) return false;
        out += ",\"Y\":" + std::to_string(d[pair + (x & 1) * 2]) + ",\"U\":" + std::to_string(d[pair + 1]) +
               ",\"V\":" + std::to_string(d[pair + 3]);
    } else if (fmt == FORMAT_MODE_RGB) {
        const size_t at = (size_t(y) * size_t(w) + size_t(x)) * 2;
        if (at + 2 > n) return false;
        const unsigned v = unsigned(d[at]) | unsigned(d[at + 1]) << 8;
        // Red is the top 5 bits, green the middle 6, blue the low 5: 0xF800 gives 31, 0, 0.
        out += ",\"r\":" + std::to_string(v >> 11) + ",\"g\":" + std::to_string((v >> 5) & 63) +
               ",\"b\":" + std::to_string(v & 31);
    }
    out += "}";
    return true;
}

}  // namespace senvora_view
