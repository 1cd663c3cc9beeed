/* The latency benchmark's time stamps (e2e_probes.cpp): libusb's calls the
 * library makes, intercepted in the executable, and the library's own stage
 * stamps (c_source/bench_stamp.h). Each is the CLOCK_MONOTONIC time in
 * seconds of the last time its point was passed; the stamps are written only
 * while g_probe is set, the stage stamps always. */
#ifndef SENVORA_BENCH_E2E_PROBES_H
#define SENVORA_BENCH_E2E_PROBES_H

#include <atomic>

#include "bench_stamp.h"

namespace e2e {

/* Set by the latency benchmark while it runs: the probes stamp, and every
 * bulk transfer submitted meanwhile has its completion callback wrapped. */
extern std::atomic<bool> g_probe;
/* The last return of libusb's event pump (on any thread, while probed). */
extern std::atomic<double> g_lastPump;
/* libusb's last call of a stream transfer's completion callback, and the
 * library's return from it. */
extern std::atomic<double> g_lastCompletion, g_lastCallbackReturn;
/* Start and end of the last submission of a stream transfer. */
extern std::atomic<double> g_lastSubmit, g_lastSubmitEnd;
/* The last time the library passed each stage (SenvoraBenchStage). */
extern std::atomic<double> g_lastStage[SENVORA_STAMP_STAGES];

}  // namespace e2e

#endif
