// Serial numbers as text.
#include "serial_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tool {

// See the header. Any thread.
std::string serialHex(const Uint8* s) {
    std::string hex;
    char buf[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", s[i]);
        hex += buf;
    }
    return hex;
}

// See the header. Any thread.
std::string serialText(const Uint8* s) {
    if (std::all_of(s, s + 16, [](Uint8 c) { return c == 0; })) return "";
    // Trailing padding is cut before the printable test, since a NUL or 0xFF left in would force
    // the hex form. "AB12" and twelve zero bytes end with len 4.
    int len = 16;
    while (len > 0 && (s[len - 1] == 0 || s[len - 1] == 0xFF || s[len - 1] == ' ')) --len;
    // A blank inside the text fails this range, so "AB 12" is shown as hex digits.
    bool printable = len > 0 && std::all_of(s, s + len, [](Uint8 c) { return c > 0x20 && c < 0x7F; });
    if (printable) return std::string(reinterpret_cast<const char*>(s), len);
    return serialHex(s);
}

// See the header. Any thread.
bool serialMatches(const std::string& text, const Uint8* s) {
    std::string shown = serialText(s);
    // Without this return an empty text would equal the empty form of an all-zero serial.
    if (shown.empty()) return false;
    if (text == shown) return true;
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == serialHex(s);
}

// See the header. Any thread.
std::string serialFileName(const std::string& text, bool keepInnerDots) {
    std::string out;
    bool leading = true;
    for (char ch : text) {
        bool keep = std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
        // Only a byte other than '.' ends the leading run: with keepInnerDots "..a.b" becomes
        // "__a.b", without it "__a_b".
        if (ch == '.') keep = keepInnerDots && !leading;
        else leading = false;
        out += keep ? ch : '_';
    }
    return out;
}

}  // namespace tool
