/* What the end-to-end benchmark's units share: the formats it runs, the
 * figures of one run and the clocks it reads. */
#ifndef SENVORA_BENCH_E2E_COMMON_H
#define SENVORA_BENCH_E2E_COMMON_H

#include <sched.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "SenvoraLib.h"

namespace e2e {

inline double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

inline double cpu(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

struct Format {
    const char* name;
    uint32_t width, height, pixelBytes;
    format_mode mode;
};

inline const Format kFormats[] = {
    {"yuv1080p", 1920, 1080, 1, FORMAT_MODE_YUV},
    {"raw4k16", 3840, 2160, 2, FORMAT_MODE_RAW},
    {"vga8", 640, 480, 1, FORMAT_MODE_RAW},
};

inline const Format* formatByName(const std::string& n) {
    for (const Format& f : kFormats)
        if (n == f.name) return &f;
    return nullptr;
}

/* Bytes of one frame of a format. */
inline size_t frameBytes(const Format& f) {
    return size_t(f.width) * f.height * f.pixelBytes * (f.mode == FORMAT_MODE_YUV ? 2 : 1);
}

inline int usableCpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

/* Figures of one run of capture or of plain libusb (see the counters below). */
struct RunFigures {
    std::string error;
    int boards = 0;
    double framesPerS = 0, MBps = 0, MBpsPerBoardMin = 0, hostCpuPerGB = 0, processCpuPerGB = 0;
    uint64_t errors = 0, lost = 0;
    double wall = 0;
    uint64_t bytes = 0;
};

/* Plain libusb on n boards at once, each on its own context and thread: the
 * reference the library's own capture is measured against (e2e_raw.cpp). */
RunFigures runRaw(const char* preset, const Format* f, int n, int transfer, bool copy, double seconds,
                  double warmUp);

}  // namespace e2e

#endif
