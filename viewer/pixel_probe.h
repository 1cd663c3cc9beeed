// The sample values at one pixel of a frame, for the page's read-out under
// the pointer.
#ifndef SENVORA_VIEW_PIXEL_PROBE_H
#define SENVORA_VIEW_PIXEL_PROBE_H

#include <string>

#include "frame_image.h"

namespace senvora_view {

// JSON for pixel (x, y) of f's picture (pictureWidth x height; the doubled
// formats' two pictures side by side): {"x","y","format", and "value" for
// RAW and MON samples, "Y","U","V" for YUYV, "r","g","b" (5/6/5 bits) for
// RGB565}; {"x","y","format"} alone for JPEG and statistics frames; false
// when (x, y) lies outside the picture or the frame is shorter than its
// format. Any thread.
bool pixelJson(const FrameCopy& f, long long x, long long y, std::string& out);

}  // namespace senvora_view

#endif
