// Register lists in the capture tool's format.
#include "register_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace senvora_gst {

namespace {

// Characters in a line (its end not counted) and bytes in a whole list.
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxFile = 1024 * 1024;

// Dropping the carriage return lets lists with CRLF line ends read like those with plain newlines.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A whole number, decimal or 0x hexadecimal (never octal), within [0, hi].
bool number(const std::string& text, uint64_t hi, uint64_t& out) {
    // strtoull accepts a sign and would wrap a negative number into a huge unsigned one.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // A bare "0x" is too short to count as hexadecimal; read as decimal it stops at the x and is
    // refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* s = text.c_str() + (hex ? 2 : 0);
    // strtoull skips leading blanks, so without this test "0x 10" would pass as 16.
    if (!*s || std::strchr(" \t", *s)) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // refuse a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, hex ? 16 : 10);
    if (errno || *end != '\0' || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

// See the header. Refuses what is neither a regular file nor a pipe (a
// device such as /dev/zero never ends), a line over kMaxLine characters and
// a file over kMaxFile bytes.
std::string read_register_list(const std::string& path, std::vector<RegisterStep>& steps) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file) return "cannot read register list '" + path + "': " + std::strerror(errno);
    FILE* f = file.get();
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return "cannot read register list '" + path + "': " + std::strerror(errno);
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        return "register list '" + path + "' is not a regular file: give a text file of 'REGISTER = VALUE' lines";
    std::string raw;
    int line = 0;
    size_t total = 0;
    for (;;) {
        raw.clear();
        int ch = 0;
        while ((ch = std::getc(f)) != EOF && ch != '\n') {
            // Tested before the append: 1024 characters pass, the next is refused. line still
            // counts the lines before this one, hence the + 1.
            if (raw.size() == kMaxLine)
                return path + ":" + std::to_string(line + 1) + ": line longer than " + std::to_string(kMaxLine) +
                       " characters";
            raw += static_cast<char>(ch);
        }
        total += raw.size() + (ch == '\n' ? 1 : 0);
        if (total > kMaxFile)
            return "register list '" + path + "' is larger than " + std::to_string(kMaxFile) + " bytes";
        // A last line without a newline is still parsed; the pass after it finds nothing and ends
        // the loop.
        if (ch == EOF && raw.empty()) break;
        ++line;
        const std::string text = trim(raw.substr(0, raw.find('#')));
        if (text.empty()) continue;
        const std::string where = path + ":" + std::to_string(line) + ": ";
        uint64_t a = 0, b = 0;
        const size_t eq = text.find('=');
        if (eq != std::string::npos) {
            if (!number(trim(text.substr(0, eq)), 0xFFFFFFFFu, a) ||
                !number(trim(text.substr(eq + 1)), 0xFFFFFFFFu, b))
                return where + "expected 'REGISTER = VALUE' with numbers 0..0xFFFFFFFF, got '" + text + "'";
            // Steps are appended as they are read, so after an error the caller's vector keeps
            // those of the earlier lines.
            steps.push_back({false, uint32_t(a), uint32_t(b), line});
            continue;
        }
        // "delay" alone enters here and fails as an empty number, while "delay5" falls through to
        // the general message.
        if (text.compare(0, 5, "delay") == 0 && (text.size() == 5 || text[5] == ' ' || text[5] == '\t')) {
            std::string ms = trim(text.substr(5));
            // "delay 10 ms" leaves "10 ms" here, then "10".
            if (ms.size() > 2 && ms.compare(ms.size() - 2, 2, "ms") == 0) ms = trim(ms.substr(0, ms.size() - 2));
            if (!number(ms, 600000, a)) return where + "expected 'delay MILLISECONDS' (0..600000), got '" + text + "'";
            steps.push_back({true, 0, uint32_t(a), line});
            continue;
        }
        return where + "expected 'REGISTER = VALUE' or 'delay MILLISECONDS', got '" + text + "'";
    }
    // getc returns EOF on a read error too; without this check a list cut short would pass as
    // complete.
    if (std::ferror(f)) return "error reading register list '" + path + "': " + std::strerror(errno);
    return "";
}

}  // namespace senvora_gst
