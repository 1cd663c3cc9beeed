// Reading the sensor register list.
#include "register_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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


// What a path names, for the message that refuses it.
const char* kindOf(mode_t m) {
    if (S_ISDIR(m)) return "a directory";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    if (S_ISSOCK(m)) return "a socket";
    return "not a regular file";
}

// Closes a FILE* at the end of a scope.
struct FileCloser {
    FILE* f;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
};

}  // namespace

// Reads a register list: "REGISTER = VALUE" and "delay MS" lines, numbers
// decimal or 0x hex, '#' to the end of a line is a comment, blank lines are
// skipped. Returns false after printing "FILE:LINE: problem".
bool readRegisterFile(const std::string& path, std::vector<RegStep>& steps) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        fail("cannot read register file '%s': %s", path.c_str(), std::strerror(errno));
        return false;
    }
    FileCloser closer{f};
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fail("cannot read register file '%s': %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // A file, or a pipe the user named (a shell's <(...)); never a device
    // such as /dev/zero that never ends.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        fail("register file '%s' is %s: give a text file of 'REGISTER = VALUE' lines (or a pipe)", path.c_str(),
             kindOf(st.st_mode));
        return false;
    }
    std::string raw;
    int line = 0;
    size_t total = 0;
    for (;;) {
        raw.clear();
        int ch = 0;
        while ((ch = std::getc(f)) != EOF && ch != '\n') {
            if (raw.size() == kMaxRegisterLine) {
                fail("%s:%d: line longer than %zu characters: a register list has one short entry a line",
                     path.c_str(), line + 1, kMaxRegisterLine);
                return false;
            }
            raw += static_cast<char>(ch);
        }
        total += raw.size() + (ch == '\n' ? 1 : 0);
        if (total > kMaxRegisterFile) {
            fail("register file '%s' is larger than %zu bytes: a register list is a few thousand lines at most",
                 path.c_str(), kMaxRegisterFile);
            return false;
        }
        if (ch == EOF && raw.empty()) break;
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
    if (std::ferror(f)) {
        fail("error reading register file '%s': %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace tool
