// Ctrl-C and SIGTERM. The handler does only async-signal-safe things: it
// stores flags, asks the library to stop the running control script (an
// atomic store) and, for a signal that comes a second or more after the
// first, ends the process with the default action. It does that on the
// tool's own thread: a process-directed signal may land on a thread libusb
// started (its event thread does not block signals), which only passes it on.
//
// One Ctrl-C often arrives more than once: a terminal sends it to the whole
// foreground group, and a `timeout` (or a supervisor) in that group passes
// it on to the tool again, and to the group. Those copies come within
// milliseconds of each other and mean one stop; a person who wants the tool
// to end at once presses again later.
#include "stop.h"

#include <pthread.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tool {

volatile std::sig_atomic_t g_stop = 0;

namespace {

std::atomic<SenvoraHandle> g_target{nullptr};
static_assert(std::atomic<SenvoraHandle>::is_always_lock_free, "the handler reads g_target");
pthread_t g_toolThread;

// When the first stop signal came (CLOCK_MONOTONIC, ns); 0: none yet.
std::atomic<int64_t> g_firstSignalNs{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the handler reads g_firstSignalNs");
// A signal this long after the first is a second Ctrl-C; sooner, a copy of the first.
constexpr int64_t kSecondSignalNs = 1000000000;

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);  // async-signal-safe
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The SIGINT / SIGTERM handler (async-signal-safe; errno kept).
void onSignal(int sig) {
    const int saved = errno;
    if (!pthread_equal(pthread_self(), g_toolThread)) {
        pthread_kill(g_toolThread, sig);
        errno = saved;
        return;
    }
    const int64_t now = monotonicNs();
    int64_t first = 0;
    if (g_firstSignalNs.compare_exchange_strong(first, now)) {
        g_stop = 1;
        SenvoraHandle h = g_target.load();
        if (h != nullptr) Senvora_interruptCtrl(h);
    } else if (now - first >= kSecondSignalNs) {
        // A second Ctrl-C ends the tool at once: sig is blocked while this
        // handler runs, and kills the process as it returns.
        std::signal(sig, SIG_DFL);
        raise(sig);
    }
    errno = saved;
}

}  // namespace

// See stop.h. Called once, on the tool's thread, before any board is opened.
void installStopHandler() {
    g_toolThread = pthread_self();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
}

// See stop.h. The tool's thread; the handler runs on it too, so a
// handler never sees a camera that close is freeing.
void setStopTarget(SenvoraHandle h) {
    g_target.store(h);
    // A signal that came before the camera was open still stops its scripts.
    if (h != nullptr && g_stop) Senvora_interruptCtrl(h);
}

}  // namespace tool
