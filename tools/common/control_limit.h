// How many declared controls the command-line programs and the element
// register from a control script (Senvora_loadCtrls writes at most this
// many records; a script that declares more is told so).
#ifndef SENVORA_TOOLS_CONTROL_LIMIT_H
#define SENVORA_TOOLS_CONTROL_LIMIT_H

#include <cstddef>

namespace tool {

constexpr size_t kMaxControls = 1024;

}  // namespace tool

#endif
