// Ctrl-C and SIGTERM. The handler does only async-signal-safe things: it
// stores flags, asks the library to stop the running control script (an
// atomic store) and restores the default action for the next signal. It
// does that on the tool's own thread: a process-directed signal may land on
// a thread libusb started (its event thread does not block signals), which
// only passes it on.
#include "stop.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace tool {

volatile std::sig_atomic_t g_stop = 0;

namespace {

std::atomic<SenvoraHandle> g_target{nullptr};
static_assert(std::atomic<SenvoraHandle>::is_always_lock_free, "the handler reads g_target");
pthread_t g_toolThread;

// The SIGINT / SIGTERM handler (async-signal-safe; errno kept).
void onSignal(int sig) {
    const int saved = errno;
    if (!pthread_equal(pthread_self(), g_toolThread)) {
        pthread_kill(g_toolThread, sig);
        errno = saved;
        return;
    }
    g_stop = 1;
    SenvoraHandle h = g_target.load();
    if (h != nullptr) Senvora_interruptCtrl(h);
    std::signal(sig, SIG_DFL);  // a second Ctrl-C ends the tool at once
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
