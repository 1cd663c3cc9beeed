// Frames as files: the output pattern and the raw, PNG and JPEG writers.
#ifndef SENVORA_CAPTURE_FRAME_FILES_H
#define SENVORA_CAPTURE_FRAME_FILES_H

#include <string>

#include "SenvoraLib.h"
#include "options.h"

namespace tool {

bool expandPattern(const std::string& pat, long index, const std::string& serial, Uint64 time,
                   const SenvoraCfg& c, const char* ext, std::string& out);
const char* extensionFor(SaveAs save, int fmt);
bool saveFrame(const std::string& path, const SenvoraOutData& f, SaveAs save, int quality);

}  // namespace tool

#endif
