// Numbers typed by the user: option values, register lists, pattern widths.
#ifndef SENVORA_CAPTURE_NUMBERS_H
#define SENVORA_CAPTURE_NUMBERS_H

#include <string>

namespace tool {

bool parseNumber(const std::string& text, long long lo, long long hi, long long& out);
bool parseSeconds(const char* text, double& out);

}  // namespace tool

#endif
