// Repeated library lines collapsed on the viewer's output; see log_lines.h.
#include "log_lines.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace senvora_view {

namespace {

using Clock = std::chrono::steady_clock;

// The line being repeated, guarded by its mutex (lines come from the
// camera worker and the HTTP threads).
struct Repeats {
    std::mutex mutex;
    std::string last;
    long held = 0;           // repeats not yet told
    Clock::time_point since; // when the count began
};

Repeats& repeats() {
    static Repeats r;
    return r;
}

std::atomic<long long> g_received{-1};

// Tells the held repeats of r.last on out. Mutex held.
void tellRepeats(std::FILE* out, Repeats& r, Clock::time_point now) {
    if (r.held == 0) return;
    std::fprintf(out, "%s (repeated %ld times in %.1f s)\n", r.last.c_str(), r.held,
                 std::chrono::duration<double>(now - r.since).count());
    r.held = 0;
    r.since = now;
}

}  // namespace

// See log_lines.h.
void writeLogLine(std::FILE* out, const char* message) {
    if (const char* k = std::strstr(message, "RECEIVE_LENGTH:")) g_received = std::atoll(k + 15);
    Repeats& r = repeats();
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.last == message) {
        if (r.held++ == 0) r.since = now;
        if (now - r.since >= std::chrono::seconds(1)) tellRepeats(out, r, now);
    } else {
        tellRepeats(out, r, now);
        r.last = message;
        std::fprintf(out, "%s\n", message);
    }
    std::fflush(out);
}

// See log_lines.h.
long long lastReceivedLength() { return g_received; }

}  // namespace senvora_view
