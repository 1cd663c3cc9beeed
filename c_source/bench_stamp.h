/* Stage stamps for the latency benchmark (bench/e2e_bench.cpp).
 *
 * SENVORA_BENCH_STAMP(stage) marks the moment the capture path passes one of
 * the stages below. It is nothing at all unless the library is compiled with
 * SENVORA_BENCH_STAMPS defined, which only the benchmark build does
 * (SENVORA_BUILD_BENCH); the library that is built and installed otherwise
 * holds no trace of it. With it, the stamp calls senvora_bench_stamp, a weak
 * function the benchmark program defines (nothing is called where it does
 * not). The function runs on the thread running capture() and must return
 * at once. */
#ifndef SENVORA_BENCH_STAMP_H
#define SENVORA_BENCH_STAMP_H

/* The stages, in the order a completed transfer passes them. */
enum SenvoraBenchStage {
    SENVORA_STAMP_DECODE = 0,    /* capture() is about to decode a ring entry */
    SENVORA_STAMP_PUBLISHING = 1, /* a finished frame is described in its slot and about to be published */
    SENVORA_STAMP_DECODED = 2,   /* the assembler returned for that entry */
    SENVORA_STAMP_STAGES = 3
};

#ifdef SENVORA_BENCH_STAMPS
extern "C" __attribute__((weak, visibility("default"))) void senvora_bench_stamp(int stage);
#define SENVORA_BENCH_STAMP(stage)                  \
    do {                                            \
        if (senvora_bench_stamp) senvora_bench_stamp(stage); \
    } while (0)
#else
#define SENVORA_BENCH_STAMP(stage) \
    do {                           \
    } while (0)
#endif

#endif
