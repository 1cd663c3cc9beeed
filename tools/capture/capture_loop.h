// The capture loop: stream, save each frame, count, summarise.
#ifndef SENVORA_CAPTURE_CAPTURE_LOOP_H
#define SENVORA_CAPTURE_CAPTURE_LOOP_H

#include <csignal>
#include <string>

#include "SenvoraLib.h"
#include "options.h"

namespace tool {

// Set by the SIGINT / SIGTERM handler.
extern volatile std::sig_atomic_t g_stop;
void onSignal(int);

int captureFrames(SenvoraHandle h, const Options& opt, const std::string& serial);

}  // namespace tool

#endif
