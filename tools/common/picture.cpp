// Pixel conversions and the full-size picture of a frame. See picture.h.
#include "picture.h"

#include <algorithm>
#include <cstring>

namespace tool {
namespace {

Uint8 clamp8(int v) { return static_cast<Uint8>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

// See the header. Any thread.
bool isColourPacked(int fmt) { return fmt == FORMAT_MODE_RGB || fmt == FORMAT_MODE_YUV; }

// See the header. Any thread.
int sampleBits(const SenvoraCfg& c) {
    if (c.u8PixelBytes != 2) return 8;
    return c.u8PixelBits > 8 && c.u8PixelBits <= 16 ? c.u8PixelBits : 16;
}

// See the header. Any thread.
bool frameLayoutOf(const SenvoraCfg& c, SenvoraFrameLayout& layout) {
    layout = SenvoraFrameLayout{};
    layout.u32Size = sizeof layout;
    return Senvora_frameLayout(&c, &layout) == USB_CAMERA_NO_ERROR && layout.u32Planes != 0 &&
           layout.u32Width != 0 && layout.u32Height != 0;
}

// See the header. Any thread.
void pictureSize(const SenvoraCfg& c, int& width, int& height) {
    SenvoraFrameLayout l;
    bool pixels = frameLayoutOf(c, l);
    width = pixels ? static_cast<int>(l.u32Width) : 0;
    height = pixels ? static_cast<int>(l.u32Height) : 0;
}

// See the header. Any thread.
size_t pictureBytes(const SenvoraCfg& c) {
    SenvoraFrameLayout l;
    return frameLayoutOf(c, l) ? l.u32Length : 0;
}

// See the header. Any thread.
void rgb565ToRgb(const Uint8* p, Uint8* out) {
    unsigned v = sample16(p);
    out[0] = static_cast<Uint8>(((v >> 11) & 0x1F) * 255 / 31);
    out[1] = static_cast<Uint8>(((v >> 5) & 0x3F) * 255 / 63);
    out[2] = static_cast<Uint8>((v & 0x1F) * 255 / 31);
}

// See the header. Any thread.
void yuyvToRgb(const Uint8* row, int x, int width, Uint8* out) {
    const Uint8* pair = row + 4 * (x / 2);
    int y = row[2 * x];
    int u = pair[1] - 128;
    int v = (x / 2) * 2 + 1 < width ? pair[3] - 128 : x >= 2 ? pair[-1] - 128 : 0;
    out[0] = clamp8(y + (1436 * v >> 10));
    out[1] = clamp8(y - ((352 * u + 731 * v) >> 10));
    out[2] = clamp8(y + (1815 * u >> 10));
}

// See the header. The valid bytes are copied into a zero-filled buffer of
// the picture's length first. Any thread.
void framePicture(const SenvoraCfg& c, const Uint8* data, size_t len, Picture& out) {
    out = Picture{};
    int width = 0, height = 0;
    pictureSize(c, width, height);
    if (width <= 0 || height <= 0) return;
    int fmt = c.emImageFmtMode;
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<Uint8> src(pictureBytes(c), 0);
    std::memcpy(src.data(), data, std::min(src.size(), len));
    out.width = width;
    out.height = height;
    out.bits = sampleBits(c);
    if (isColourPacked(fmt)) {
        out.channels = 3;
        out.px.resize(n * 3);
        Uint8* o = out.px.data();
        for (int y = 0; y < height; ++y) {
            const Uint8* row = src.data() + static_cast<size_t>(y) * width * 2;
            for (int x = 0; x < width; ++x, o += 3) {
                if (fmt == FORMAT_MODE_RGB) rgb565ToRgb(row + 2 * static_cast<size_t>(x), o);
                else yuyvToRgb(row, x, width, o);
            }
        }
    } else if (c.u8PixelBytes == 2) {
        out.wide = true;
        out.px16.resize(n);
        for (size_t i = 0; i < n; ++i) out.px16[i] = static_cast<uint16_t>(sample16(&src[2 * i]));
    } else {
        out.px = std::move(src);
    }
}

// See the header. Any thread.
void narrowTo8(Picture& pic) {
    if (!pic.wide) return;
    pic.px.resize(pic.px16.size());
    int shift = pic.bits - 8;
    for (size_t i = 0; i < pic.px.size(); ++i) pic.px[i] = narrow8(pic.px16[i], shift);
    pic.px16.clear();
    pic.wide = false;
    pic.bits = 8;
}

}  // namespace tool
