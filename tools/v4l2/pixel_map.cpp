// The format map:
//
//   board format, pixel bytes (bits)   V4L2 pixel format (--bayer rggb | none)
//   RAW 1                              SRGGB8 (SGRBG8, SGBRG8, SBGGR8 by order) | GREY
//   RAW 2 (10, 12, 14, 16 bits)        SRGGB10/12/14/16 and the other orders | Y10, Y12, Y14, Y16
//   MON 1                              GREY
//   MON 2 (10, 12, 14, 16 bits)        Y10, Y12, Y14, Y16
//   YUV                                YUYV
//   RGB                                RGB565
//   JPG                                MJPEG
//   RAW_D, MON_D                       as RAW and MON, 2W x H (the board's two
//                                      pictures side by side)
//
// Two-byte samples are little-endian with the significant bits at the
// bottom, which is what V4L2's 10- to 16-bit formats hold.
#include "pixel_map.h"

#include <linux/videodev2.h>

namespace bridge {

namespace {

// The four Bayer fourccs of one sample depth, in bayerOrders() order.
struct BayerSet {
    int bits;
    uint32_t fourcc[4];
    const char* name[4];
    uint32_t grey;
    const char* greyName;
};

const BayerSet kBayer[] = {
    {8, {V4L2_PIX_FMT_SRGGB8, V4L2_PIX_FMT_SGRBG8, V4L2_PIX_FMT_SGBRG8, V4L2_PIX_FMT_SBGGR8},
     {"SRGGB8", "SGRBG8", "SGBRG8", "SBGGR8"}, V4L2_PIX_FMT_GREY, "GREY"},
    {10, {V4L2_PIX_FMT_SRGGB10, V4L2_PIX_FMT_SGRBG10, V4L2_PIX_FMT_SGBRG10, V4L2_PIX_FMT_SBGGR10},
     {"SRGGB10", "SGRBG10", "SGBRG10", "SBGGR10"}, V4L2_PIX_FMT_Y10, "Y10"},
    {12, {V4L2_PIX_FMT_SRGGB12, V4L2_PIX_FMT_SGRBG12, V4L2_PIX_FMT_SGBRG12, V4L2_PIX_FMT_SBGGR12},
     {"SRGGB12", "SGRBG12", "SGBRG12", "SBGGR12"}, V4L2_PIX_FMT_Y12, "Y12"},
    {14, {V4L2_PIX_FMT_SRGGB14, V4L2_PIX_FMT_SGRBG14, V4L2_PIX_FMT_SGBRG14, V4L2_PIX_FMT_SBGGR14},
     {"SRGGB14", "SGRBG14", "SGBRG14", "SBGGR14"}, V4L2_PIX_FMT_Y14, "Y14"},
    {16, {V4L2_PIX_FMT_SRGGB16, V4L2_PIX_FMT_SGRBG16, V4L2_PIX_FMT_SGBRG16, V4L2_PIX_FMT_SBGGR16},
     {"SRGGB16", "SGRBG16", "SGBRG16", "SBGGR16"}, V4L2_PIX_FMT_Y16, "Y16"},
};

// The entry of kBayer for samples of bits significant bits, or null.
const BayerSet* bayerSet(int bits) {
    for (const BayerSet& b : kBayer)
        if (b.bits == bits) return &b;
    return nullptr;
}

}  // namespace

// The orders --bayer takes: the emulated board's RGGB first (the default).
const std::vector<std::string>& bayerOrders() {
    static const std::vector<std::string> orders = {"rggb", "grbg", "gbrg", "bggr", "none"};
    return orders;
}

// Fills out for cfg and bayer (see the table above), or says in why what
// cannot be mapped and what to change.
bool v4l2FormatFor(const SenvoraCfg& cfg, const std::string& bayer, V4l2Format& out, std::string& why) {
    int order = -1;
    for (size_t i = 0; i < bayerOrders().size(); ++i)
        if (bayerOrders()[i] == bayer) order = static_cast<int>(i);
    if (order < 0) {
        why = "unknown colour filter order '" + bayer + "': give rggb, grbg, gbrg, bggr or none";
        return false;
    }
    const bool grey = order == 4;
    const int bytes = cfg.u8PixelBytes;
    if (bytes != 1 && bytes != 2) {
        why = "pixels of " + std::to_string(bytes) + " bytes have no V4L2 format: give -B 1 or 2";
        return false;
    }
    V4l2Format f;
    f.width = cfg.u32Width;
    f.height = cfg.u32Height;
    f.colorspace = V4L2_COLORSPACE_SRGB;
    uint32_t bpp = 2;  // bytes per pixel of the uncompressed formats below
    switch (cfg.emImageFmtMode) {
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_RAW_D:
    case FORMAT_MODE_MON:
    case FORMAT_MODE_MON_D: {
        const bool raw = cfg.emImageFmtMode == FORMAT_MODE_RAW || cfg.emImageFmtMode == FORMAT_MODE_RAW_D;
        const int bits = bytes == 1 ? 8 : cfg.u8PixelBits;
        const BayerSet* set = bayerSet(bits);
        if (!set) {
            why = "2-byte pixels with " + std::to_string(bits) +
                  " significant bits have no V4L2 format: give --pixel-bits 10, 12, 14 or 16";
            return false;
        }
        if (raw && !grey) {
            f.fourcc = set->fourcc[order];
            f.name = set->name[order];
            f.colorspace = V4L2_COLORSPACE_RAW;
        } else {
            f.fourcc = set->grey;
            f.name = set->greyName;
        }
        bpp = static_cast<uint32_t>(bytes);
        if (cfg.emImageFmtMode == FORMAT_MODE_RAW_D || cfg.emImageFmtMode == FORMAT_MODE_MON_D) f.width *= 2;
        break;
    }
    case FORMAT_MODE_YUV:
        if (cfg.u32Width % 2) {
            why = "YUYV rows hold whole pixel pairs: give an even width";
            return false;
        }
        f.fourcc = V4L2_PIX_FMT_YUYV;
        f.name = "YUYV";
        break;
    case FORMAT_MODE_RGB:
        f.fourcc = V4L2_PIX_FMT_RGB565;
        f.name = "RGB565";
        break;
    case FORMAT_MODE_JPG:
        f.fourcc = V4L2_PIX_FMT_MJPEG;
        f.name = "MJPEG";
        f.colorspace = V4L2_COLORSPACE_JPEG;
        // A JPEG frame has any length: room for two bytes a pixel, which
        // no baseline JPEG of the board's sizes reaches.
        f.sizeImage = f.width * f.height * 2;
        out = f;
        return true;
    default:
        why = "format " + std::to_string(static_cast<int>(cfg.emImageFmtMode)) + " has no V4L2 format";
        return false;
    }
    f.bytesPerLine = f.width * bpp;
    f.sizeImage = f.bytesPerLine * f.height;
    out = f;
    return true;
}

// The four characters of fourcc, trailing blanks dropped.
std::string fourccText(uint32_t fourcc) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace bridge
