// Reading the sensor register list.
#include "register_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "messages.h"
#include "numbers.h"

namespace tool {

namespace {

// s without leading and trailing blanks, tabs and carriage returns.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}


}  // namespace

// Reads a register list: "REGISTER = VALUE" and "delay MS" lines, numbers
// decimal or 0x hex, '#' to the end of a line is a comment, blank lines are
// skipped. Returns false after printing "FILE:LINE: problem".
bool readRegisterFile(const std::string& path, std::vector<RegStep>& steps) {
    std::ifstream in(path);
    if (!in) {
        fail("cannot read register file '%s': %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        std::string text = trim(raw.substr(0, raw.find('#')));
        if (text.empty()) continue;
        long long a = 0, b = 0;
        size_t eq = text.find('=');
        if (eq != std::string::npos) {
            std::string lhs = trim(text.substr(0, eq)), rhs = trim(text.substr(eq + 1));
            if (!parseNumber(lhs, 0, 0xFFFFFFFFLL, a) || !parseNumber(rhs, 0, 0xFFFFFFFFLL, b)) {
                fail("%s:%d: expected 'REGISTER = VALUE' with numbers 0..0xFFFFFFFF, got '%s'",
                     path.c_str(), line, text.c_str());
                return false;
            }
            steps.push_back({false, static_cast<Uint32>(a), static_cast<Uint32>(b), line});
            continue;
        }
        if (text.compare(0, 5, "delay") == 0 && (text.size() == 5 || text[5] == ' ' || text[5] == '\t')) {
            std::string ms = trim(text.substr(5));
            if (ms.size() > 2 && ms.compare(ms.size() - 2, 2, "ms") == 0) ms = trim(ms.substr(0, ms.size() - 2));
            if (!parseNumber(ms, 0, 600000, a)) {
                fail("%s:%d: expected 'delay MILLISECONDS' (0..600000), got '%s'",
                     path.c_str(), line, text.c_str());
                return false;
            }
            steps.push_back({true, 0, static_cast<Uint32>(a), line});
            continue;
        }
        fail("%s:%d: expected 'REGISTER = VALUE' or 'delay MILLISECONDS', got '%s'",
             path.c_str(), line, text.c_str());
        return false;
    }
    if (in.bad()) {
        fail("error reading register file '%s'", path.c_str());
        return false;
    }
    return true;
}

}  // namespace tool
