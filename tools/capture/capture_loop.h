// The capture loop: stream (or trigger) frames, save each one, count what
// was delivered, lost, empty and failed, and print the summary.
#ifndef SENVORA_CAPTURE_CAPTURE_LOOP_H
#define SENVORA_CAPTURE_CAPTURE_LOOP_H

#include <string>

#include "SenvoraLib.h"
#include "options.h"

namespace tool {

// Captures as the options say on the open camera h and prints the summary.
// Returns the exit code.
int captureFrames(SenvoraHandle h, const Options& opt, const std::string& serial);

}  // namespace tool

#endif
