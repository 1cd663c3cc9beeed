// Numbers typed by the user.
#include "numbers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tool {

// Parses a whole decimal or 0x-hexadecimal number. Returns false when text
// is not one or falls outside [lo, hi].
bool parseNumber(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long v;
    if (s[0] == '-') {
        v = std::strtoll(s, &end, 0);
    } else {
        unsigned long long u = std::strtoull(s, &end, 0);
        if (u > static_cast<unsigned long long>(INT64_MAX)) return false;
        v = static_cast<long long>(u);
    }
    if (errno != 0 || end == s || *end != '\0') return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parseSeconds(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0)) return false;
    out = v;
    return true;
}

}  // namespace tool
