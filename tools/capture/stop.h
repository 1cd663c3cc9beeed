// Ctrl-C and SIGTERM: the flag the loops poll, and the stop request for a
// control script that runs on the open camera.
#ifndef SENVORA_CAPTURE_STOP_H
#define SENVORA_CAPTURE_STOP_H

#include <csignal>

#include "SenvoraLib.h"

namespace tool {

// Set by the handler; read by the capture loop and between set-up steps.
extern volatile std::sig_atomic_t g_stop;

// Installs the SIGINT and SIGTERM handler (and ignores SIGPIPE, so that a
// closed pipe shows as a write error). A second stop signal, a second or
// more after the first, ends the process at once; copies of one Ctrl-C that
// come together (a terminal's, passed on by a `timeout`) stop it once.
void installStopHandler();

// The camera whose control script the handler stops; null when none is open.
void setStopTarget(SenvoraHandle h);

}  // namespace tool

#endif
