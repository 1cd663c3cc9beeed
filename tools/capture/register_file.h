// The sensor register list of --regs.
#ifndef SENVORA_CAPTURE_REGISTER_FILE_H
#define SENVORA_CAPTURE_REGISTER_FILE_H

#include <string>
#include <vector>

#include "SenvoraLib.h"

namespace tool {

struct RegStep {
    bool isDelay;
    Uint32 reg;
    Uint32 value;     // the value, or the delay in milliseconds
    int line;
};

// The bounds of a register list: characters in a line (its end not
// counted) and bytes in the whole file.
constexpr size_t kMaxRegisterLine = 1024;
constexpr size_t kMaxRegisterFile = 1024 * 1024;

// Reads the register list at path (a regular file or a pipe, within the
// bounds above) into steps. Returns false after printing what is wrong
// ("FILE:LINE: problem", or why the file is refused).
bool readRegisterFile(const std::string& path, std::vector<RegStep>& steps);

}  // namespace tool

#endif
