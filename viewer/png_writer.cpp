// PNG snapshots through libpng's simplified write-to-memory interface.
#include "png_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <png.h>

namespace senvora_view {
namespace {

// Writes one picture held in px (format as libpng's simplified API names it).
bool encode(png_uint_32 w, png_uint_32 h, png_uint_32 format, const void* px, std::string& out) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = format;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, px, 0, nullptr)) return false;
    out.resize(size);
    bool ok = png_image_write_to_memory(&img, &out[0], &size, 0, px, 0, nullptr) != 0;
    out.resize(size);
    png_image_free(&img);
    return ok;
}

}  // namespace

// See the header. Missing bytes of a short frame are written as 0.
bool framePng(const FrameCopy& f, std::string& out) {
    int fmt = f.cfg.emImageFmtMode;
    if (fmt == FORMAT_MODE_STATS) return false;
    bool packed = fmt == FORMAT_MODE_RGB || fmt == FORMAT_MODE_YUV || fmt == FORMAT_MODE_JPG;
    if (packed) {
        Image8 img;
        if (!renderFrame(f, Bayer::None, 0, 0, img)) return false;
        return encode(img.width, img.height, PNG_FORMAT_RGB, img.px.data(), out);
    }
    png_uint_32 w = static_cast<png_uint_32>(pictureWidth(f.cfg)), h = f.cfg.u32Height;
    size_t n = static_cast<size_t>(w) * h;
    size_t have = std::min<size_t>(f.cfg.u32Size, f.data.size());
    if (f.cfg.u8PixelBytes == 2) {
        std::vector<png_uint_16> px(n, 0);
        for (size_t i = 0; i < n && 2 * i + 1 < have; ++i)
            px[i] = static_cast<png_uint_16>(f.data[2 * i] | (f.data[2 * i + 1] << 8));
        return encode(w, h, PNG_FORMAT_LINEAR_Y, px.data(), out);
    }
    std::vector<Uint8> px(n, 0);
    std::memcpy(px.data(), f.data.data(), std::min(n, have));
    return encode(w, h, PNG_FORMAT_GRAY, px.data(), out);
}

}  // namespace senvora_view
