// The library's log lines inside the tool's own output: shown once on
// standard error, repeats counted, and explained in the summary.
#ifndef SENVORA_CAPTURE_LOG_SINK_H
#define SENVORA_CAPTURE_LOG_SINK_H

#include <cstdio>
#include <map>
#include <string>

#include "SenvoraLib.h"

namespace tool {

// Installs the tool's handler for the library's log lines. Before
// beginCapture every line is written to standard error as it comes (they
// explain a failing set-up step); while capturing, the first of each
// distinct line is written unless quiet and the others are only counted.
void installLogSink();
void logSinkCapturing(bool capturing, bool quiet);

// Writes, on out, one line per distinct library line seen while capturing
// ("library: 4405 x ..."), each followed by the line that explains its cause
// where the tool knows it, given the configuration cfg. Returns the number
// of lines counted while capturing.
long logSinkSummary(FILE* out, const SenvoraCfg& cfg);

// Each distinct library line counted while capturing, with its count.
const std::map<std::string, long>& logSinkCounts();

// The received length N of a "USB_CAMERA_DATA_LEN_ERROR<TAB>RECEIVE_LENGTH:N"
// line; false for other lines.
bool receivedLength(const std::string& line, unsigned long long& n);

// The frame length the library expects for cfg (Senvora_frameLength; 0 for
// JPEG, whose frames have any length), and its formula in words
// ("1280 x 720 x 1"). Used to explain length errors.
unsigned long long expectedFrameBytes(const SenvoraCfg& cfg, char* formula, size_t size);

}  // namespace tool

#endif
