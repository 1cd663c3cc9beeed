// PNG encoding. See png_encode.h.
#include "png_encode.h"

#include <cstring>

#include <png.h>

namespace tool {

// See the header.
bool encodePng(const Picture& pic, std::string& out) {
    if (pic.width <= 0 || pic.height <= 0) return false;
    png_image img;
    // libpng requires the fields not set below, such as opaque and flags, to be zero.
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(pic.width);
    img.height = static_cast<png_uint_32>(pic.height);
    // Wide samples go in unscaled whatever pic.bits says: a 10-bit 1023 is stored as 1023.
    img.format = pic.wide ? PNG_FORMAT_LINEAR_Y : pic.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    const void* px = pic.wide ? static_cast<const void*>(pic.px16.data()) : static_cast<const void*>(pic.px.data());
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed. Row stride 0 means packed rows, as
    // Picture keeps them.
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, px, 0, nullptr)) return false;
    out.resize(size);
    bool ok = png_image_write_to_memory(&img, &out[0], &size, 0, px, 0, nullptr) != 0;
    // The second call set size to the bytes it wrote.
    out.resize(size);
    png_image_free(&img);
    return ok;
}

}  // namespace tool
