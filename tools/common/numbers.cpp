// Numbers typed by the user. One rule for every number the tool reads:
// decimal, or hexadecimal after 0x / 0X; a leading zero is just a digit
// (0100 is one hundred, never octal).
#include "numbers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common.h"

namespace tool {

// Parses a whole number: an optional '-', then decimal digits, or 0x and
// hexadecimal digits. The whole text must be the number: a NUL byte, a
// blank or anything else after it makes it no number. Returns false when
// text is not one or falls outside [lo, hi]; out is then unchanged. Any
// thread.
bool parseNumber(const std::string& text, long long lo, long long hi, long long& out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    int base = 10;
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) return false;
    unsigned long long mag = 0;
    const unsigned long long limit = negative ? 1ULL << 63 : static_cast<unsigned long long>(INT64_MAX);
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (mag > (limit - static_cast<unsigned long long>(d)) / static_cast<unsigned long long>(base)) return false;
        mag = mag * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
    }
    long long v = !negative ? static_cast<long long>(mag)
                            : (mag == 1ULL << 63 ? INT64_MIN : -static_cast<long long>(mag));
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// Parses a non-negative decimal number of seconds (fractions allowed).
// Returns false when text is not one. Any thread.
bool parseSeconds(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0)) return false;
    out = v;
    return true;
}

namespace {

struct NamedValue {
    const char* name;
    int value;
};

const NamedValue kFormats[] = {
    {"raw", FORMAT_MODE_RAW},     {"rgb", FORMAT_MODE_RGB},     {"yuv", FORMAT_MODE_YUV},
    {"jpg", FORMAT_MODE_JPG},     {"jpeg", FORMAT_MODE_JPG},    {"mon", FORMAT_MODE_MON},
    {"raw_d", FORMAT_MODE_RAW_D}, {"mon_d", FORMAT_MODE_MON_D},
};
const NamedValue kI2cModes[] = {
    {"8_8", I2C_MODE_8_8},     {"8_16", I2C_MODE_8_16},   {"16_8", I2C_MODE_16_8},
    {"16_16", I2C_MODE_16_16}, {"16_32", I2C_MODE_16_32},
};

// The value named name in table. Returns false for an unknown name.
template <size_t N>
bool lookup(const NamedValue (&table)[N], const std::string& name, int& out) {
    for (const NamedValue& e : table) {
        if (name == e.name) {
            out = e.value;
            return true;
        }
    }
    return false;
}

}  // namespace

// See numbers.h. Any thread.
bool parseFormatName(const std::string& name, int& out) { return lookup(kFormats, name, out); }

// See numbers.h. Any thread.
const char* formatNameOf(int format) {
    for (const NamedValue& e : kFormats)
        if (e.value == format) return e.name;
    return nullptr;
}

// See numbers.h. Any thread.
bool parseI2cModeName(const std::string& name, int& out) { return lookup(kI2cModes, name, out); }

// See numbers.h. Any thread.
void setImageDefaults(SenvoraCfg& c) {
    c.u32Width = 640;
    c.u32Height = 480;
    c.u8PixelBytes = 1;
    c.u32I2cAddr = 0x36;
    c.emI2cMode = I2C_MODE_16_16;
    c.emImageFmtMode = FORMAT_MODE_RAW;
}

// See numbers.h. Any thread.
bool readWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

}  // namespace tool
