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

bool readRegisterFile(const std::string& path, std::vector<RegStep>& steps);

}  // namespace tool

#endif
