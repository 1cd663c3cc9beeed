// The library's log lines inside the tool's output. The tool is
// single-threaded and the library calls the handler on the calling thread,
// so the tally needs no lock.
#include "log_sink.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "exit_codes.h"

namespace tool {

namespace {

struct Tally {
    bool capturing = false;
    bool quiet = false;
    long total = 0;
    std::map<std::string, long> counts;  // line -> times seen while capturing
};

// The one tally of the process.
Tally& tally() {
    static Tally t;
    return t;
}

// The handler: see installLogSink. Library thread = the tool's thread.
void onLine(SenvoraLogLevel, const char* message, void*) {
    Tally& t = tally();
    if (!t.capturing) {
        std::fprintf(stderr, "%s\n", message);
        return;
    }
    ++t.total;
    long& n = t.counts[message];
    if (++n == 1 && !t.quiet) std::fprintf(stderr, "%s\n", message);
}

}  // namespace

// See log_sink.h: "USB_CAMERA_DATA_LEN_ERROR<TAB>RECEIVE_LENGTH:N" gives N.
bool receivedLength(const std::string& line, unsigned long long& n) {
    static const char kPrefix[] = "USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:";
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
    const char* digits = line.c_str() + sizeof kPrefix - 1;
    char* end = nullptr;
    n = std::strtoull(digits, &end, 10);
    return end != digits && *end == '\0';
}

// See log_sink.h.
const std::map<std::string, long>& logSinkCounts() { return tally().counts; }

void installLogSink() { Senvora_setLogHandler(onLine, nullptr); }

// Switches between set-up (every line shown) and capture (lines counted,
// the first of each shown unless quiet).
void logSinkCapturing(bool capturing, bool quiet) {
    tally().capturing = capturing;
    tally().quiet = quiet;
}

// See log_sink.h.
unsigned long long expectedFrameBytes(const SenvoraCfg& c, char* formula, size_t size) {
    // The library's own rule; the formula is read back from it.
    SenvoraCfg probe = c;
    probe.u32Size = 0;
    unsigned long long len = Senvora_frameLength(&probe);
    unsigned long long w = c.u32Width, h = c.u32Height, b = c.u8PixelBytes;
    if (len != 0 && len == w * h * b)
        std::snprintf(formula, size, "%llu x %llu x %llu", w, h, b);
    else if (len != 0 && len == 2 * w * h * b)
        std::snprintf(formula, size, "%llu x %llu x 2 x %llu", w, h, b);
    else
        std::snprintf(formula, size, "%llu", len);
    return len;
}

// See log_sink.h: the counted lines and their causes on out.
long logSinkSummary(FILE* out, const SenvoraCfg& cfg) {
    const Tally& t = tally();
    for (const auto& e : t.counts) {
        std::string shown = e.first;
        for (char& ch : shown)
            if (ch == '\t') ch = ' ';
        std::fprintf(out, "library: %ld x %s\n", e.second, shown.c_str());
        unsigned long long got = 0;
        char formula[96];
        unsigned long long want = 0;
        if (receivedLength(e.first, got) && (want = expectedFrameBytes(cfg, formula, sizeof formula)) != 0) {
            std::fprintf(out,
                         "  frames of %llu bytes arrive; %s = %llu configured (check -W/-H/-F/-B against the "
                         "register list)\n",
                         got, formula, want);
        }
    }
    return t.total;
}

}  // namespace tool
