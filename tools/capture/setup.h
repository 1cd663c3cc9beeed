// Board set-up: choose the board, open it, write the register list, load
// the controls and set them; then capture.
#ifndef SENVORA_CAPTURE_SETUP_H
#define SENVORA_CAPTURE_SETUP_H

#include "capture_loop.h"
#include "options.h"

namespace tool {

// Checks what it can without the board, then opens the selected board,
// sets it up and captures; with sink, the frames go to it instead of files.
// Returns the exit code.
int run(Options& opt, const FrameSink* sink = nullptr);

}  // namespace tool

#endif
