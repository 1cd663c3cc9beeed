// The width and height a PNG file's bytes declare, for tests that check
// the picture a layer makes of a frame.
#ifndef SENVORA_TESTS_PNG_SIZE_H
#define SENVORA_TESTS_PNG_SIZE_H

#include <cstdint>
#include <string>

#include <png.h>

// True when bytes start a PNG that libpng reads; w x h its size.
inline bool png_size(const std::string& bytes, uint32_t& w, uint32_t& h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return false;
    w = img.width;
    h = img.height;
    png_image_free(&img);
    return true;
}

#endif
