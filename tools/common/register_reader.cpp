// Reading the sensor register list. See register_reader.h.
#include "register_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "numbers.h"

namespace tool {
namespace {

// s without leading and trailing blanks, tabs and carriage returns.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    // A blank text must stop here, since substr would throw on npos.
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

// One non-blank line without its comment, read into steps. Returns "" or
// what is expected instead.
std::string readLine(const std::string& text, int line, std::vector<RegisterStep>& steps) {
    long long a = 0, b = 0;
    // The first '=' splits the line. A second one lands in the value, which parseNumber then
    // refuses.
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
        // The upper bound lets both numbers fit Uint32, so the casts below lose nothing.
        if (!parseNumber(trim(text.substr(0, eq)), 0, 0xFFFFFFFFLL, a) ||
            !parseNumber(trim(text.substr(eq + 1)), 0, 0xFFFFFFFFLL, b))
            return "expected 'REGISTER = VALUE' with numbers 0..0xFFFFFFFF, got '" + text + "'";
        steps.push_back({false, static_cast<Uint32>(a), static_cast<Uint32>(b), line});
        return "";
    }
    // The word must end after "delay", so "delayed 5" gets the general message. A bare "delay" is
    // let in, and its empty number brings the message about delays.
    if (text.compare(0, 5, "delay") == 0 && (text.size() == 5 || text[5] == ' ' || text[5] == '\t')) {
        std::string ms = trim(text.substr(5));
        // "10ms" and "10 ms" both leave "10". A lone "ms" is kept whole and refused as a number.
        if (ms.size() > 2 && ms.compare(ms.size() - 2, 2, "ms") == 0) ms = trim(ms.substr(0, ms.size() - 2));
        if (!parseNumber(ms, 0, kMaxRegisterDelayMs, a))
            return "expected 'delay MILLISECONDS' (0.." + std::to_string(kMaxRegisterDelayMs) + "), got '" + text +
                   "'";
        steps.push_back({true, 0, static_cast<Uint32>(a), line});
        return "";
    }
    return "expected 'REGISTER = VALUE' or 'delay MILLISECONDS', got '" + text + "'";
}

}  // namespace

// See the header. Refuses what is neither a regular file nor a pipe the
// user named (a shell's <(...)): a device such as /dev/zero never ends.
// Any thread.
std::string readRegisterList(const std::string& path, std::vector<RegisterStep>& steps) {
    // The owner closes the file on every return below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file) return "cannot read register file '" + path + "': " + std::strerror(errno);
    FILE* f = file.get();
    struct stat st;
    // Checking the open stream rather than the path means the file examined is the one read.
    // Opening a directory for reading can succeed, so it has to be caught here.
    if (fstat(fileno(f), &st) != 0) return "cannot read register file '" + path + "': " + std::strerror(errno);
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        return "register file '" + path + "' is " + kindOf(st.st_mode) +
               ": give a text file of 'REGISTER = VALUE' lines (or a pipe)";
    std::string raw;
    int line = 0;
    size_t total = 0;
    for (;;) {
        raw.clear();
        int ch = 0;
        while ((ch = std::getc(f)) != EOF && ch != '\n') {
            // Tested before the append, so a line of exactly kMaxRegisterLine characters passes
            // and one more is refused. This bounds raw when no newline ever comes. Comments and
            // blanks count too, and line is still the previous line's number, hence the + 1.
            if (raw.size() == kMaxRegisterLine)
                return path + ":" + std::to_string(line + 1) + ": line longer than " +
                       std::to_string(kMaxRegisterLine) + " characters: a register list has one short entry a line";
            raw += static_cast<char>(ch);
        }
        // Counts newlines, comments and blank lines as well, so a pipe that never ends is stopped
        // by the limit.
        total += raw.size() + (ch == '\n' ? 1 : 0);
        if (total > kMaxRegisterFile)
            return "register file '" + path + "' is larger than " + std::to_string(kMaxRegisterFile) +
                   " bytes: a register list is a few thousand lines at most";
        // A last line without a newline still has text in raw and is handled like the others; the
        // loop ends on the next round.
        if (ch == EOF && raw.empty()) break;
        ++line;
        std::string text = trim(raw.substr(0, raw.find('#')));
        if (text.empty()) continue;
        std::string problem = readLine(text, line, steps);
        // Steps of earlier lines stay in the vector, so the caller must not use it after an error.
        if (!problem.empty()) return path + ":" + std::to_string(line) + ": " + problem;
    }
    // getc returns EOF for a read error too; without this check a list cut short would pass as
    // complete.
    if (std::ferror(f)) return "error reading register file '" + path + "': " + std::strerror(errno);
    return "";
}

}  // namespace tool
