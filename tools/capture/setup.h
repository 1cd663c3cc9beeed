// Board set-up: choose the board, open it, write the register list, load
// the controls and set them; then capture.
#ifndef SENVORA_CAPTURE_SETUP_H
#define SENVORA_CAPTURE_SETUP_H

#include "options.h"

namespace tool {

int run(Options& opt);

}  // namespace tool

#endif
