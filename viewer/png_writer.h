// Full-resolution PNG snapshots of frames.
#ifndef SENVORA_VIEW_PNG_WRITER_H
#define SENVORA_VIEW_PNG_WRITER_H

#include <string>

#include "frame_image.h"

namespace senvora_view {

// Encodes f as PNG into out: grey and raw frames keep their samples (8- or
// 16-bit grey, raw frames undemosaicked, so nothing is lost), RGB565, YUYV and
// JPEG frames become 8-bit RGB. Returns false for statistics frames or when
// libpng fails. Any thread.
bool framePng(const FrameCopy& f, std::string& out);

}  // namespace senvora_view

#endif
