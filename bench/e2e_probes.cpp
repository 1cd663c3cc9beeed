/* The latency benchmark's probes (see e2e_probes.h). libusb's functions are
 * defined here, in the executable, so that the library, which calls them
 * through its PLT, reaches these; they forward to libusb's own. */
#include "e2e_probes.h"

#include <dlfcn.h>
#include <libusb.h>

#include <map>
#include <mutex>

#include "e2e_common.h"

namespace e2e {

std::atomic<bool> g_probe{false};
std::atomic<double> g_lastPump{0};
std::atomic<double> g_lastCompletion{0}, g_lastCallbackReturn{0};
std::atomic<double> g_lastSubmit{0}, g_lastSubmitEnd{0};
std::atomic<double> g_lastStage[SENVORA_STAMP_STAGES];

}  // namespace e2e

using namespace e2e;

/* The library's stage stamp (c_source/bench_stamp.h): the benchmark build's
 * library calls it on the capture thread at each stage. */
extern "C" void senvora_bench_stamp(int stage) {
    if (stage >= 0 && stage < SENVORA_STAMP_STAGES) g_lastStage[stage].store(now(), std::memory_order_release);
}

namespace {

/* The library's callback of each stream transfer the probe wrapped. */
std::mutex g_callbacksLock;
std::map<libusb_transfer*, libusb_transfer_cb_fn> g_callbacks;

/* Stands in for the library's completion callback of a stream transfer:
 * stamps libusb's call and the library's return around it. */
void LIBUSB_CALL stampedCallback(libusb_transfer* t) {
    g_lastCompletion.store(now(), std::memory_order_release);
    libusb_transfer_cb_fn cb;
    {
        std::lock_guard<std::mutex> g(g_callbacksLock);
        cb = g_callbacks[t];
    }
    cb(t);
    g_lastCallbackReturn.store(now(), std::memory_order_release);
}

} // namespace

/* Probe: while the latency benchmark runs, every bulk transfer the library
 * submits has its callback wrapped by stampedCallback. Reached through the
 * library's PLT, like the pump's probe below. */
extern "C" int libusb_submit_transfer(libusb_transfer* t) {
    using Fn = int (*)(libusb_transfer*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "libusb_submit_transfer"));
    if (g_probe.load(std::memory_order_relaxed) && t->type == LIBUSB_TRANSFER_TYPE_BULK &&
        t->callback != stampedCallback) {
        std::lock_guard<std::mutex> g(g_callbacksLock);
        g_callbacks[t] = t->callback;
        t->callback = stampedCallback;
    }
    if (!g_probe.load(std::memory_order_relaxed) || t->type != LIBUSB_TRANSFER_TYPE_BULK) return real(t);
    g_lastSubmit.store(now(), std::memory_order_release);
    const int r = real(t);
    g_lastSubmitEnd.store(now(), std::memory_order_release);
    return r;
}

/* Probe: libusb's event pump, timed on its way out. The library calls
 * libusb through its PLT, so this definition in the executable is the one it
 * reaches; it forwards to libusb's. */
extern "C" int libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    using Fn = int (*)(libusb_context*, int*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "libusb_handle_events_completed"));
    const int r = real(ctx, completed);
    if (g_probe.load(std::memory_order_relaxed)) g_lastPump.store(now(), std::memory_order_release);
    return r;
}

/* The same for the pump with a time limit, the one the capture loop uses. */
extern "C" int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
    using Fn = int (*)(libusb_context*, struct timeval*, int*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "libusb_handle_events_timeout_completed"));
    const int r = real(ctx, tv, completed);
    if (g_probe.load(std::memory_order_relaxed)) g_lastPump.store(now(), std::memory_order_release);
    return r;
}
