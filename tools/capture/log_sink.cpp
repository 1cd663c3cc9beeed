// The library's log lines inside the tool's output. The tool is
// single-threaded and the library calls the handler on the calling thread,
// so the tally needs no lock.
#include "log_sink.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "messages.h"

namespace tool {

namespace {

struct Tally {
    bool capturing = false;
    bool quiet = false;
    long total = 0;
    std::map<std::string, long> counts;  // line -> times seen while capturing
};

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

// "USB_CAMERA_DATA_LEN_ERROR<TAB>RECEIVE_LENGTH:N": the received length N.
bool receivedLength(const std::string& line, unsigned long long& n) {
    static const char kPrefix[] = "USB_CAMERA_DATA_LEN_ERROR\tRECEIVE_LENGTH:";
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
    const char* digits = line.c_str() + sizeof kPrefix - 1;
    char* end = nullptr;
    n = std::strtoull(digits, &end, 10);
    return end != digits && *end == '\0';
}

}  // namespace

void installLogSink() { Senvora_setLogHandler(onLine, nullptr); }

void logSinkCapturing(bool capturing, bool quiet) {
    tally().capturing = capturing;
    tally().quiet = quiet;
}

unsigned long long expectedFrameBytes(const SenvoraCfg& c, char* formula, size_t size) {
    unsigned long long w = c.u32Width, h = c.u32Height;
    unsigned long long bytes = (c.emImageFmtMode == FORMAT_MODE_RGB || c.emImageFmtMode == FORMAT_MODE_YUV)
                                   ? 2
                                   : (c.u8PixelBytes == 2 ? 2 : 1);
    bool twice = c.emImageFmtMode == FORMAT_MODE_RAW_D || c.emImageFmtMode == FORMAT_MODE_MON_D;
    std::snprintf(formula, size, "%llu x %llu x %llu%s", w, h, bytes, twice ? " x 2" : "");
    return w * h * bytes * (twice ? 2 : 1);
}

long logSinkSummary(FILE* out, const SenvoraCfg& cfg) {
    const Tally& t = tally();
    for (const auto& e : t.counts) {
        std::string shown = e.first;
        for (char& ch : shown)
            if (ch == '\t') ch = ' ';
        std::fprintf(out, "library: %ld x %s\n", e.second, shown.c_str());
        unsigned long long got = 0;
        if (receivedLength(e.first, got)) {
            char formula[96];
            unsigned long long want = expectedFrameBytes(cfg, formula, sizeof formula);
            std::fprintf(out,
                         "  frames of %llu bytes arrive; %s = %llu configured (check -W/-H/-F/-B against the "
                         "register list)\n",
                         got, formula, want);
        }
    }
    return t.total;
}

}  // namespace tool
