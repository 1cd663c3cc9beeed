// PNG files of pictures, through libpng's simplified write-to-memory
// interface.
#ifndef SENVORA_TOOLS_PNG_ENCODE_H
#define SENVORA_TOOLS_PNG_ENCODE_H

#include <string>

#include "picture.h"

namespace tool {

// Encodes pic as PNG into out: 8-bit grey or RGB, or 16-bit grey. Returns
// false when the picture is empty or libpng fails. Any thread.
bool encodePng(const Picture& pic, std::string& out);

}  // namespace tool

#endif
