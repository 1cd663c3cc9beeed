// The board's frame formats as V4L2 pixel formats: which fourcc, size and
// colour space a frame of a board configuration is for a V4L2 reader.
#ifndef SENVORA_V4L2_PIXEL_MAP_H
#define SENVORA_V4L2_PIXEL_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

namespace bridge {

// One frame as V4L2 describes it.
struct V4l2Format {
    uint32_t fourcc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerLine = 0;  // 0 for compressed formats
    uint32_t sizeImage = 0;     // the largest frame (exact for uncompressed ones)
    uint32_t colorspace = 0;    // V4L2_COLORSPACE_*
    const char* name = "";      // the format's V4L2 name, "SRGGB8"
};

// The colour filter orders --bayer accepts, the first being the default;
// "none" sends RAW frames as grey.
const std::vector<std::string>& bayerOrders();

// The V4L2 format of the frames a board configured as cfg sends, RAW ones
// with colour filter order bayer (one of bayerOrders()). False, with the
// reason and what to do in why, for a configuration no V4L2 format
// describes.
bool v4l2FormatFor(const SenvoraCfg& cfg, const std::string& bayer, V4l2Format& out, std::string& why);

// The fourcc as its four characters ("RGGB").
std::string fourccText(uint32_t fourcc);

}  // namespace bridge

#endif
