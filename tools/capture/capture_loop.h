// The capture loop: stream (or trigger) frames, save each one, count what
// was delivered, lost, empty and failed, and print the summary.
#ifndef SENVORA_CAPTURE_CAPTURE_LOOP_H
#define SENVORA_CAPTURE_CAPTURE_LOOP_H

#include <functional>
#include <string>

#include "SenvoraLib.h"
#include "options.h"

namespace tool {

// Where frames go instead of files when a tool gives one: called with each
// non-empty frame and its number from 0; false ends the capture as a failed
// write (the sink said why).
using FrameSink = std::function<bool(const SenvoraOutData& frame, long index)>;

// Captures as the options say on the open camera h and prints the summary;
// with sink, every frame goes to it. Returns the exit code.
int captureFrames(SenvoraHandle h, const Options& opt, const std::string& serial, const FrameSink* sink = nullptr);

}  // namespace tool

#endif
