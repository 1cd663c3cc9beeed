// The sensor register list that senvora-capture (--regs), senvora-view
// (--regs) and senvorasrc (register-list) write before streaming:
// "REGISTER = VALUE" lines and "delay MS" lines ("delay 5 ms" too), numbers
// decimal or 0x hexadecimal (the rule of numbers.h), '#' starts a comment
// that runs to the end of the line, blank lines are skipped.
#ifndef SENVORA_TOOLS_REGISTER_READER_H
#define SENVORA_TOOLS_REGISTER_READER_H

#include <cstddef>
#include <string>
#include <vector>

#include "SenvoraLib.h"

namespace tool {

// One line of a register list: a register write, or a pause.
struct RegisterStep {
    bool delay;       // a pause instead of a write
    Uint32 reg;
    Uint32 value;     // the value, or the pause in milliseconds
    int line;         // the line it was read from, from 1
};

// The bounds of a register list: characters in a line (its end not
// counted), bytes in the whole file, milliseconds in one pause.
constexpr size_t kMaxRegisterLine = 1024;
constexpr size_t kMaxRegisterFile = 1024 * 1024;
constexpr long long kMaxRegisterDelayMs = 600000;

// Reads the register list at path (a regular file or a pipe, within the
// bounds above) and appends its steps to steps. Returns "" when the whole
// list is sound, else what is wrong for the user: "PATH:LINE: what was
// expected, got '...'" or why the file is refused.
std::string readRegisterList(const std::string& path, std::vector<RegisterStep>& steps);

}  // namespace tool

#endif
