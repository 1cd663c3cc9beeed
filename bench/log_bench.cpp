// What a log line costs where the frame path makes one: a disabled level
// must cost one load and one predictable branch. Each case runs the same
// loop as its reference, once without and once with the log call:
//   log/tight/*   an integer update per iteration: the absolute cost of a call
//   log/packet/*  a sum over one 512-byte packet per iteration (the unit the
//                 assemblers search), one call per packet: the share of a call
//                 in work of the frame path's size
// The "enabled" cases send each line to a handler that drops it, for scale.
// Times are per iteration (Google Benchmark's cpu_time, ns).
//
// log_bench --pairs N OUT.json: the loops timed in N rounds, each loop once
// per round, the order reversed every other round, so that each case and its
// reference form a pair measured back to back; OUT.json holds ns per
// iteration of every case per round (bench/run.sh uses this form).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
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

namespace {

/* ns per iteration of `iterations` turns of the tight loop. */
template <Call call>
double tightLoop(uint64_t iterations) {
    setup(call);
    uint64_t acc = 1;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < iterations; ++i) {
        acc = acc * 6364136223846793005ull + i;
        log_call(call, i);
        benchmark::DoNotOptimize(acc);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    Senvora_setLogHandler(nullptr, nullptr);
    return ns / double(iterations);
}

/* ns per iteration of `iterations` turns of the packet loop. */
template <Call call>
double packetLoop(uint64_t iterations) {
    setup(call);
    static std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> v(1 << 20);
        for (size_t k = 0; k < v.size(); k++) v[k] = uint8_t(k * 131);
        return v;
    }();
    const size_t packets = stream.size() / 512;
    uint64_t sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < iterations; ++i) {
        const uint8_t* p = stream.data() + (i % packets) * 512;
        for (int b = 0; b < 512; b++) sum += p[b];
        log_call(call, i);
        benchmark::DoNotOptimize(sum);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    Senvora_setLogHandler(nullptr, nullptr);
    return ns / double(iterations);
}

int runPairs(int rounds, const char* out) {
    const struct {
        const char* name;
        std::function<double()> run;
    } cases[] = {
        {"tight_reference", [] { return tightLoop<Call::None>(50000000); }},
        {"tight_disabled", [] { return tightLoop<Call::Disabled>(50000000); }},
        {"packet_reference", [] { return packetLoop<Call::None>(2000000); }},
        {"packet_disabled", [] { return packetLoop<Call::Disabled>(2000000); }},
        {"packet_enabled", [] { return packetLoop<Call::Enabled>(2000000); }},
    };
    const int n = int(sizeof cases / sizeof cases[0]);
    for (int k = 0; k < n; ++k) cases[k].run(); /* warm-up */
    std::string json = "{\"pairs\": [";
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> ns(n);
        for (int j = 0; j < n; ++j) {
            const int k = r % 2 ? n - 1 - j : j;
            ns[k] = cases[k].run();
        }
        json += r ? ", {" : "{";
        for (int k = 0; k < n; ++k) {
            char item[96];
            snprintf(item, sizeof item, "%s\"%s\": %.4f", k ? ", " : "", cases[k].name, ns[k]);
            json += item;
        }
        json += "}";
        printf("round %d: tight %.3f / %.3f ns, packet %.2f / %.2f ns (reference / disabled), enabled %.1f ns\n",
               r + 1, ns[0], ns[1], ns[2], ns[3], ns[4]);
    }
    json += "]}\n";
    FILE* f = fopen(out, "w");
    if (!f) return 1;
    fputs(json.c_str(), f);
    return fclose(f) == 0 ? 0 : 1;
}

} // namespace

BENCHMARK(tight<Call::None>)->Name("log/tight/reference");
BENCHMARK(tight<Call::Disabled>)->Name("log/tight/disabled");
BENCHMARK(tight<Call::Enabled>)->Name("log/tight/enabled");
BENCHMARK(packet<Call::None>)->Name("log/packet/reference");
BENCHMARK(packet<Call::Disabled>)->Name("log/packet/disabled");
BENCHMARK(packet<Call::Enabled>)->Name("log/packet/enabled");

int main(int argc, char** argv) {
    if (argc >= 4 && !strcmp(argv[1], "--pairs")) return runPairs(std::max(1, atoi(argv[2])), argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
