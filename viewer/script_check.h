// The start-up check of a control script: it is compiled, not run, so that
// a script with a syntax error stops senvora-view before any board opens
// while the script's top-level code runs only once, on the board (see
// CameraWorker::openBoard, Senvora_loadCtrls).
#ifndef SENVORA_VIEW_SCRIPT_CHECK_H
#define SENVORA_VIEW_SCRIPT_CHECK_H

#include <string>

namespace senvora_view {

// True when script (named file in messages) compiles as a Lua text chunk;
// else false and Lua's message (file:line: what) in error. Runs none of
// the script. Any thread.
bool scriptCompiles(const std::string& script, const std::string& file, std::string& error);

}  // namespace senvora_view

#endif
