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

// -o -: keeps the process's standard output for the frames alone. Moves the
// frame stream to a descriptor of its own and points descriptor 1 at
// standard error, so that nothing else (a control script's print, the
// library's default log writer) can ever land between frame bytes. Returns
// false when the descriptors cannot be set up (errno tells why). Call once,
// before anything is written.
bool reserveStdoutForFrames();

// Writes one frame's bytes to the reserved stream and flushes them. Returns
// false when the write fails (errno: EPIPE when the reader went away).
bool writeFrameStream(const Uint8* data, size_t len);

}  // namespace tool

#endif
