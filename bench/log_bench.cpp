// What a log line costs where the frame path makes one: a disabled level
// must cost one load and one predictable branch. Each case runs the same
// loop as its reference, once without and once with the log call:
//   log/tight/*   an integer update per iteration: the absolute cost of a call
//   log/packet/*  a sum over one 512-byte packet per iteration (the unit the
//                 assemblers search), one call per packet: the share of a call
//                 in work of the frame path's size
// The "enabled" cases send each line to a handler that drops it, for scale.
// Times are per iteration (Google Benchmark's cpu_time, ns).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "log.h"

namespace {

void drop(SenvoraLogLevel, const char*, void*) {}

enum class Call { None, Disabled, Enabled };

void setup(Call call) {
    Senvora_setLogLevel(SENVORA_LOG_WARNING);
    Senvora_setLogHandler(call == Call::Enabled ? drop : nullptr, nullptr);
}

inline void log_call(Call call, uint32_t i) {
    if (call == Call::Disabled) SENVORA_DEBUG("packet %u", unsigned(i));
    if (call == Call::Enabled) SENVORA_WARNING("packet %u", unsigned(i));
}

template <Call call>
void tight(benchmark::State& state) {
    setup(call);
    uint64_t acc = 1;
    uint32_t i = 0;
    for (auto _ : state) {
        acc = acc * 6364136223846793005ull + i;
        log_call(call, i++);
        benchmark::DoNotOptimize(acc);
    }
    Senvora_setLogHandler(nullptr, nullptr);
}

template <Call call>
void packet(benchmark::State& state) {
    setup(call);
    std::vector<uint8_t> stream(1 << 20);
    for (size_t k = 0; k < stream.size(); k++) stream[k] = uint8_t(k * 131);
    const size_t packets = stream.size() / 512;
    uint32_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        const uint8_t* p = stream.data() + (i % packets) * 512;
        for (int b = 0; b < 512; b++) sum += p[b];
        log_call(call, i++);
        benchmark::DoNotOptimize(sum);
    }
    Senvora_setLogHandler(nullptr, nullptr);
}

}  // namespace

BENCHMARK(tight<Call::None>)->Name("log/tight/reference");
BENCHMARK(tight<Call::Disabled>)->Name("log/tight/disabled");
BENCHMARK(tight<Call::Enabled>)->Name("log/tight/enabled");
BENCHMARK(packet<Call::None>)->Name("log/packet/reference");
BENCHMARK(packet<Call::Disabled>)->Name("log/packet/disabled");
BENCHMARK(packet<Call::Enabled>)->Name("log/packet/enabled");

BENCHMARK_MAIN();
