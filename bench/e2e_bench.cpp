/* Capture end to end: libsenvora over the real libusb from emulated boards.
 *
 *   e2e/<preset>/<format>/boards:N   N boards at once (1, 2, 4, 8), each
 *       pumped on its own thread (capture, then read and release every
 *       queued frame) for a fixed time, the boards as fast as the host reads.
 *       Counters: frames/s and MB/s summed over the boards, frames lost
 *       (gaps in the frame numbers the pattern carries), capture errors, CPU
 *       seconds per GB of frames on the pumping threads (host side) and in
 *       the whole process (host plus the emulated boards, whose controller
 *       threads run in this process), the cores the process may use.
 *   paced/<preset>/<format>/fps:F/boards:N   the same with every board
 *       paced at F frames/s (90: a SuperSpeed link's worth of 1080p YUV):
 *       whether the library keeps up with N boards at their own rate; lost
 *       adds the frames a board dropped because no transfer was queued.
 *   .../memory:ordinary   the emulated kernel refuses to map usbfs memory,
 *       so the ring's buffers are ordinary memory.
 *   limit/<preset>/<format>/boards:8   8 boards opened under the kernel's
 *       default usbfs memory limit (16 MiB): how many open, and the status
 *       of the first refused.
 *   raw/<preset>/<format>                the same board read with plain libusb
 *       (32 transfers of 128 KiB, no decoding): what the emulated board can
 *       deliver, so that the capture figures can be judged against it.
 *   raw/.../copy   plain libusb that also copies every transfer once into
 *       six frame slots: the least work any library must add.
 *   raw/.../transfer:256KiB, e2e/.../boards:1/transfer:256KiB   the same
 *       with 256 KiB transfers (u32TransLvl 128, the largest): every
 *       emulated transfer costs a fixed round trip through umockdev, so
 *       larger transfers show how far the library goes when the emulated
 *       bus costs less per byte.
 *   latency/<preset>                     a paced board (200 frames/s, one
 *       transfer per frame): time from the libusb event pump returning with
 *       the frame's transfer completed to a reader thread seeing the frame
 *       in the queue.
 *
 * Run under the emulator's preloads (bench/run.sh sets them). */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <unistd.h>
#include <sched.h>
#include <libusb.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "e2e_common.h"
#include "frame_copy.h"
#include "senvora_emu.h"

#include "e2e_probes.h"

using namespace e2e;

namespace {

/* An emulated bus with n boards of one preset and format, and a camera open
 * on each. */
struct Rig {
    senvora_emu* emu = nullptr;
    std::vector<senvora_emu_board*> boards;
    std::vector<SenvoraHandle> cams;
    std::string error;

    /* usbfsMb: the emulated kernel's usbfs memory limit, raised for many
     * boards as docs/limits.md tells users to; 16 is the kernel's default.
     * With stopAtLimit the boards are opened until one is refused, which is
     * then recorded in refused. */
    Uint32 refused = 0;

    Rig(const char* preset, const Format& f, int n, double fps = 0, Uint32 transLvl = 0, uint32_t usbfsMb = 256,
        bool mapping = true, bool stopAtLimit = false) {
        emu = senvora_emu_new();
        if (!emu) {
            error = "no emulated bus (run under the emulator's preloads)";
            return;
        }
        senvora_emu_set_usbfs_memory_mb(emu, usbfsMb);
        senvora_emu_set_usbfs_mmap(emu, mapping ? 1 : 0);
        for (int i = 0; i < n; ++i) {
            senvora_emu_board_config bc;
            senvora_emu_board_config_init(&bc, preset);
            bc.width = f.width;
            bc.height = f.height;
            bc.pixel_bytes = f.pixelBytes;
            bc.format = f.mode;
            bc.fps = fps;
            bc.serial[15] = static_cast<uint8_t>('0' + i);
            senvora_emu_board* b = senvora_emu_add_board(emu, &bc);
            if (!b) {
                error = "cannot add board";
                return;
            }
            boards.push_back(b);
        }
        for (int i = 0; i < n; ++i) {
            SenvoraCfg cfg{};
            cfg.u32CameraType = 1;
            cfg.u32Width = f.width;
            cfg.u32Height = f.height;
            cfg.u8PixelBytes = static_cast<Uint8>(f.pixelBytes);
            cfg.u8PixelBits = static_cast<Uint8>(8 * f.pixelBytes);
            cfg.u32I2cAddr = 0x36;
            cfg.emI2cMode = I2C_MODE_16_16;
            cfg.emImageFmtMode = f.mode;
            cfg.u32TransLvl = transLvl;
            SenvoraHandle h = nullptr;
            Uint32 st = Senvora_open(h, &cfg, static_cast<Uint32>(i));
            cams.push_back(h);
            if (st && stopAtLimit) {
                refused = st;
                return;
            }
            if (st) {
                error = "open failed: " + std::string(Senvora_statusText(st));
                return;
            }
        }
    }
    ~Rig() {
        for (SenvoraHandle h : cams)
            if (h) Senvora_close(h);
        senvora_emu_free(emu);
    }
};

struct PumpResult {
    uint64_t frames = 0, bytes = 0, errors = 0, lost = 0;
    double cpu = 0;
};

/* The frame number a pattern frame carries in its first 4 bytes. */
uint32_t frameNumber(const SenvoraOutData* f) {
    const uint8_t* d = f->pu8ImageData;
    return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

/* Pumps one camera for `seconds`: capture, then read and release every queued
 * frame. Runs on its own thread. */
void pump(SenvoraHandle h, double seconds, PumpResult* out) {
    PumpResult r;
    const double c0 = cpu(CLOCK_THREAD_CPUTIME_ID);
    const double end = now() + seconds;
    bool first = true;
    uint32_t last = 0;
    while (now() < end) {
        const Uint32 st = Senvora_captureImage(h);
        if (st > 255) {
            ++r.errors;
            if (st == USB_CAMERA_USB_TASK_ERROR) break;
        }
        while (Senvora_availableImage(h) > 0) {
            const SenvoraOutData* f = nullptr;
            if (Senvora_readImage(h, f) == 0 && f) {
                ++r.frames;
                r.bytes += f->stImagePara.u32Size;
                const uint32_t n = frameNumber(f);
                if (!first && n > last + 1) r.lost += n - last - 1;
                first = false;
                last = n;
            }
            Senvora_del(h);
        }
    }
    r.cpu = cpu(CLOCK_THREAD_CPUTIME_ID) - c0;
    *out = r;
}

/* The CPUs this process may run on. */
/* Sustained capture from n boards at once for `seconds`, each paced at fps
 * (0: as fast as the host reads). */
RunFigures runCapture(const char* preset, const Format* f, int n, Uint32 transLvl, double fps, bool mapping,
                      bool ownContext, double seconds) {
    RunFigures out;
    out.boards = n;
    Senvora_setUsbContextPerCamera(ownContext ? 1 : 0);
    Rig rig(preset, *f, n, fps, transLvl, 256, mapping);
    Senvora_setUsbContextPerCamera(0);
    if (!rig.error.empty()) {
        out.error = rig.error;
        return out;
    }
    for (SenvoraHandle h : rig.cams) Senvora_beginCaptureImage(h);
    /* Warm-up: buffers faulted in, the ring full. */
    {
        std::vector<PumpResult> w(n);
        std::vector<std::thread> t;
        for (int i = 0; i < n; ++i) t.emplace_back(pump, rig.cams[i], 0.3, &w[i]);
        for (auto& x : t) x.join();
    }
    /* Frames the paced boards dropped before the measured run (the start of
     * the other boards and the warm-up) do not count. */
    uint64_t dropped0 = 0;
    for (senvora_emu_board* b : rig.boards) {
        senvora_emu_stream_state ss;
        if (senvora_emu_board_stream_state(b, &ss) == 0) dropped0 += ss.frames_dropped;
    }
    std::vector<PumpResult> res(n);
    const double p0 = cpu(CLOCK_PROCESS_CPUTIME_ID), t0 = now();
    {
        std::vector<std::thread> t;
        for (int i = 0; i < n; ++i) t.emplace_back(pump, rig.cams[i], seconds, &res[i]);
        for (auto& x : t) x.join();
    }
    const double wall = now() - t0;
    const double proc = cpu(CLOCK_PROCESS_CPUTIME_ID) - p0;
    for (SenvoraHandle h : rig.cams) Senvora_endCaptureImage(h);
    uint64_t frames = 0, bytes = 0, errors = 0, lost = 0;
    double host = 0, minMBps = 1e30;
    for (const PumpResult& r : res) {
        frames += r.frames;
        bytes += r.bytes;
        errors += r.errors;
        lost += r.lost;
        host += r.cpu;
        minMBps = std::min(minMBps, r.bytes / wall / 1e6);
    }
    uint64_t dropped = 0;
    for (senvora_emu_board* b : rig.boards) {
        senvora_emu_stream_state ss;
        if (senvora_emu_board_stream_state(b, &ss) == 0) dropped += ss.frames_dropped;
    }
    const double gb = bytes / 1e9;
    out.wall = wall;
    out.bytes = bytes;
    out.framesPerS = frames / wall;
    out.MBps = bytes / wall / 1e6;
    out.MBpsPerBoardMin = minMBps;
    out.hostCpuPerGB = gb > 0 ? host / gb : 0;
    out.processCpuPerGB = gb > 0 ? proc / gb : 0;
    out.errors = errors;
    /* Gaps in the frame numbers, and (paced boards) frames the boards
     * dropped for want of a queued transfer. */
    out.lost = lost + dropped - dropped0;
    if (frames == 0) out.error = "no frame captured";
    return out;
}

/* The counters of a run's figures. */
void report(benchmark::State& state, const RunFigures& r) {
    state.counters["boards"] = r.boards;
    state.counters["frames_per_s"] = r.framesPerS;
    state.counters["MBps"] = r.MBps;
    state.counters["MBps_per_board_min"] = r.MBpsPerBoardMin;
    state.counters["host_cpu_s_per_GB"] = r.hostCpuPerGB;
    state.counters["process_cpu_s_per_GB"] = r.processCpuPerGB;
    state.counters["errors"] = static_cast<double>(r.errors);
    state.counters["lost"] = static_cast<double>(r.lost);
    state.counters["cpus"] = usableCpus();
    state.SetBytesProcessed(static_cast<int64_t>(r.bytes));
    if (!r.error.empty()) state.SkipWithError(r.error.c_str());
}

/* Sustained capture from n boards at once, each paced at fps (0: as fast as
 * the host reads). */
void BM_Capture(benchmark::State& state, const char* preset, const Format* f, Uint32 transLvl, double fps,
                bool mapping, bool ownContext) {
    RunFigures r;
    for (auto _ : state) {
        r = runCapture(preset, f, static_cast<int>(state.range(0)), transLvl, fps, mapping, ownContext, 3.0);
        state.SetIterationTime(r.wall > 0 ? r.wall : 1e-9);
    }
    report(state, r);
}

/* Boards opened one after the other under the kernel's default usbfs
 * memory limit until one is refused. */
void BM_Limit(benchmark::State& state, const char* preset, const Format* f) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Rig rig(preset, *f, n, 0, 0, 16, true, true);
        if (!rig.error.empty()) {
            state.SkipWithError(rig.error.c_str());
            return;
        }
        int opened = 0;
        for (size_t i = 0; i < rig.cams.size(); ++i)
            if (!(rig.refused && i + 1 == rig.cams.size())) ++opened;
        state.counters["opened"] = opened;
        state.counters["refused_status"] = rig.refused;
        state.SetLabel(rig.refused ? Senvora_statusText(rig.refused) : "all opened");
    }
}

void BM_Raw(benchmark::State& state, const char* preset, const Format* f, int transfer, bool copy,
            bool boardsArg) {
    RunFigures r;
    for (auto _ : state) {
        r = runRaw(preset, f, boardsArg ? int(state.range(0)) : 1, transfer, copy, 3.0, 0);
        state.SetIterationTime(r.wall > 0 ? r.wall : 1e-9);
    }
    report(state, r);
}

/* Latency from the completing pump to a reader seeing the frame, and the
 * stages in between (e2e_probes.h): libusb's, the library's own stamps
 * (the decode of the entry, the frame's publication), the reader's. */
void BM_Latency(benchmark::State& state, const char* preset) {
    const Format small{"small", 320, 200, 1, FORMAT_MODE_RAW}; /* 64000 bytes: one transfer */
    Rig rig(preset, small, 1, 200.0);
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    SenvoraHandle h = rig.cams[0];
    g_probe = true; /* before the ring is submitted: every transfer is stamped */
    g_lastCompletion = 0;
    Senvora_beginCaptureImage(h);
    std::atomic<bool> stop{false};
    auto stageAt = [](int s) { return g_lastStage[s].load(std::memory_order_acquire); };
    /* On the capture thread, for each capture call whose pump completed a
     * transfer that the library decoded and resubmitted: the pump's return,
     * the decode, the frame's publication, the assembler's return, the
     * resubmission's start and end. */
    std::vector<std::array<double, 6>> inCapture;
    inCapture.reserve(4096);
    std::thread capture([&] {
        double lastCompletion = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (Senvora_captureImage(h) == USB_CAMERA_USB_TASK_ERROR) break;
            const double returned = now();
            const double completed = g_lastCompletion.load(std::memory_order_acquire);
            const std::array<double, 6> t{g_lastPump.load(std::memory_order_acquire), stageAt(SENVORA_STAMP_DECODE),
                                          stageAt(SENVORA_STAMP_PUBLISHING), stageAt(SENVORA_STAMP_DECODED),
                                          g_lastSubmit.load(std::memory_order_acquire),
                                          g_lastSubmitEnd.load(std::memory_order_acquire)};
            /* The stamps of this call, in order: none left from another. */
            if (completed > lastCompletion && completed <= t[0] && std::is_sorted(t.begin(), t.end()) &&
                t[5] <= returned && inCapture.size() < inCapture.capacity())
                inCapture.push_back(t);
            lastCompletion = completed;
        }
    });
    /* Per frame: libusb's call of the completion callback, the callback's
     * return, the pump's return, the frame's publication, the reader seeing
     * the frame. The publication is stamped before the queue's release
     * store, so a reader that sees the frame sees its stamp. */
    std::vector<std::array<double, 5>> stamps;
    int seenFrames = 0;
    for (auto _ : state) {
        stamps.clear();
        const double end = now() + 3.0;
        while (now() < end) {
            if (Senvora_availableImage(h) == 0) continue;
            const double seen = now();
            const std::array<double, 5> t{g_lastCompletion.load(std::memory_order_acquire),
                                          g_lastCallbackReturn.load(std::memory_order_acquire),
                                          g_lastPump.load(std::memory_order_acquire),
                                          stageAt(SENVORA_STAMP_PUBLISHING), seen};
            /* The first frames warm up; a frame whose stamps are out of order
             * (a completion while the reader looked) is left out. */
            if (++seenFrames > 10 && t[0] > 0 && std::is_sorted(t.begin(), t.end())) stamps.push_back(t);
            Senvora_del(h);
        }
    }
    stop = true;
    capture.join();
    g_probe = false;
    Senvora_endCaptureImage(h);
    if (stamps.empty()) {
        state.SkipWithError("no frame (or a library built without SENVORA_BENCH_STAMPS)");
        return;
    }
    /* p50, p99 and max of the interval from stamp `from` to stamp `to`,
     * leaving out the first `skip` entries (warming up). */
    auto stage = [&](const char* name, const auto& rows, int from, int to, size_t skip) {
        if (rows.size() <= skip) return;
        std::vector<double> v;
        for (size_t i = skip; i < rows.size(); ++i) v.push_back((rows[i][to] - rows[i][from]) * 1e6);
        std::sort(v.begin(), v.end());
        state.counters[std::string(name) + "_p50_us"] = v[v.size() / 2];
        state.counters[std::string(name) + "_p99_us"] = v[v.size() * 99 / 100];
        state.counters[std::string(name) + "_max_us"] = v.back();
    };
    state.counters["frames"] = static_cast<double>(stamps.size());
    stage("total", stamps, 0, 4, 0);    /* libusb's completion to the reader seeing the frame */
    stage("callback", stamps, 0, 1, 0); /* the library's completion callback */
    stage("handler", stamps, 1, 2, 0);  /* the rest of libusb's event handling */
    stage("capture", stamps, 2, 4, 0);  /* the pump's return to the reader seeing the frame: */
    stage("library", stamps, 2, 3, 0);  /*   the capture step and the assembler, to the publication */
    stage("reader", stamps, 3, 4, 0);   /*   the publication and the reader's look */
    state.counters["calls"] = static_cast<double>(inCapture.size());
    stage("in_capture", inCapture, 0, 4, 10);  /* on the capture thread: the pump's return to the resubmission: */
    stage("to_decode", inCapture, 0, 1, 10);   /*   the capture step, to the decode of the entry */
    stage("assemble", inCapture, 1, 2, 10);    /*   the assembler, to the frame's publication */
    stage("publication", inCapture, 2, 3, 10); /*   the queue's commit, to the assembler's return */
    stage("release", inCapture, 3, 4, 10);     /*   the entry's release, to the resubmission */
    stage("submit", inCapture, 4, 5, 10);      /* the resubmission through the emulated kernel */
    /* The figure of earlier reports: the pump's return to the reader. */
    state.counters["median_us"] = state.counters["capture_p50_us"];
    state.counters["p99_us"] = state.counters["capture_p99_us"];
    state.counters["max_us"] = state.counters["capture_max_us"];
}

void registerAll() {
    struct {
        const char* preset;
        const char* format;
    } runs[] = {{"usb3", "yuv1080p"}, {"usb3", "raw4k16"}, {"usb2", "yuv1080p"}};
    for (auto r : runs) {
        const Format* f = formatByName(r.format);
        std::string suffix = std::string(r.preset) + "/" + r.format;
        /* One board three times (the machine is shared: the summary takes the
         * best), several boards once. */
        benchmark::RegisterBenchmark(("raw/" + suffix).c_str(), BM_Raw, r.preset, f, 131072, false, false)
            ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("e2e/" + suffix).c_str(), BM_Capture, r.preset, f, Uint32(0), 0.0, true, false)
            ->ArgName("boards")->Arg(1)
            ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
        auto* many = benchmark::RegisterBenchmark(("e2e/" + suffix).c_str(), BM_Capture, r.preset, f, Uint32(0),
                                                  0.0, true, false);
        many->ArgName("boards")->Arg(2)->Arg(4);
        /* The boards-that-add-up figures: best of three, as one board. */
        const bool scale = std::string(r.preset) == "usb3" && std::string(r.format) == "yuv1080p";
        if (scale) many->Arg(8)->Repetitions(3);
        many->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    {
        const Format* f = formatByName("yuv1080p");
        benchmark::RegisterBenchmark("e2e/usb3/yuv1080p/memory:ordinary", BM_Capture, "usb3", f, Uint32(0), 0.0,
                                     false, false)
            ->ArgName("boards")->Arg(1)
            ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
        /* Frames small enough for their slots and the ring to stay in the
         * caches: several boards then share no memory bandwidth to speak of. */
        benchmark::RegisterBenchmark("e2e/usb3/vga8", BM_Capture, "usb3", formatByName("vga8"), Uint32(0), 0.0, true, false)
            ->ArgName("boards")->Arg(1)->Arg(4)->Arg(8)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("paced/usb3/yuv1080p/fps:90", BM_Capture, "usb3", f, Uint32(0), 90.0, true, false)
            ->ArgName("boards")->Arg(1)->Arg(4)->Arg(8)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("limit/usb3/yuv1080p", BM_Limit, "usb3", f)
            ->ArgName("boards")->Arg(8)->Iterations(1);
        benchmark::RegisterBenchmark("raw/usb3/yuv1080p/copy", BM_Raw, "usb3", f, 131072, true, false)
            ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
        /* The same boards, each camera on a libusb context of its own
         * (Senvora_setUsbContextPerCamera). */
        benchmark::RegisterBenchmark("e2e/usb3/yuv1080p/context:own", BM_Capture, "usb3", f, Uint32(0), 0.0, true,
                                     true)
            ->ArgName("boards")->Arg(1)->Arg(4)->Arg(8)
            ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
        /* Plain libusb with one copy, a context and a thread per board: how
         * far this machine lets independent streams add up. */
        benchmark::RegisterBenchmark("rawcopy/usb3/yuv1080p", BM_Raw, "usb3", f, 131072, true, true)
            ->ArgName("boards")->Arg(1)->Arg(4)->Arg(8)
            ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("raw/usb3/yuv1080p/transfer:256KiB", BM_Raw, "usb3", f, 262144, false, false)
            ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("raw/usb3/yuv1080p/transfer:256KiB/copy", BM_Raw, "usb3", f, 262144, true, false)
            ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("e2e/usb3/yuv1080p/transfer:256KiB", BM_Capture, "usb3", f, Uint32(128), 0.0,
                                     true, false)
            ->ArgName("boards")->Arg(1)
            ->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    for (const char* p : {"usb3", "usb2"})
        benchmark::RegisterBenchmark((std::string("latency/") + p).c_str(), BM_Latency, p)
            ->Iterations(1)->Unit(benchmark::kMillisecond);
}

/* e2e_bench --run KIND:PRESET:FORMAT:BOARDS[:256] [--seconds S]: one run,
 * its figures printed as a JSON line (for bench/pairs.py). KIND: capture
 * (libusb's default context), own (a libusb context per camera), ordinary
 * (the ring in ordinary memory), raw (plain libusb, no copy), rawcopy (plain
 * libusb with one copy, a context and a thread per board); 256: 256 KiB
 * transfers. */
int runOnce(const std::string& spec, double seconds) {
    std::vector<std::string> f;
    for (size_t a = 0, b; a <= spec.size(); a = b + 1) {
        b = spec.find(':', a);
        if (b == std::string::npos) b = spec.size();
        f.push_back(spec.substr(a, b - a));
    }
    const Format* fmt = f.size() >= 4 ? formatByName(f[2]) : nullptr;
    const int n = f.size() >= 4 ? atoi(f[3].c_str()) : 0;
    const bool large = f.size() >= 5 && f[4] == "256";
    const char* preset = f.size() >= 2 && f[1] == "usb2" ? "usb2" : "usb3";
    if (!fmt || n < 1 || (f[1] != "usb2" && f[1] != "usb3")) {
        fprintf(stderr, "usage: e2e_bench --run capture|own|ordinary|raw|rawcopy:usb3|usb2:FORMAT:BOARDS[:256]"
                        " [--seconds S]\n");
        return 2;
    }
    RunFigures r;
    if (f[0] == "raw" || f[0] == "rawcopy")
        r = runRaw(preset, fmt, n, large ? 262144 : 131072, f[0] == "rawcopy", seconds, 0.3);
    else if (f[0] == "capture" || f[0] == "own" || f[0] == "ordinary")
        r = runCapture(preset, fmt, n, large ? 128 : 0, 0.0, f[0] != "ordinary", f[0] == "own", seconds);
    else {
        fprintf(stderr, "e2e_bench --run: unknown kind %s\n", f[0].c_str());
        return 2;
    }
    if (!r.error.empty()) {
        fprintf(stderr, "e2e_bench --run %s: %s\n", spec.c_str(), r.error.c_str());
        return 1;
    }
    printf("{\"spec\": \"%s\", \"boards\": %d, \"MBps\": %.3f, \"frames_per_s\": %.3f, "
           "\"MBps_per_board_min\": %.3f, \"host_cpu_s_per_GB\": %.4f, \"process_cpu_s_per_GB\": %.4f, "
           "\"lost\": %llu, \"errors\": %llu, \"cpus\": %d}\n",
           spec.c_str(), r.boards, r.MBps, r.framesPerS, r.MBpsPerBoardMin, r.hostCpuPerGB, r.processCpuPerGB,
           static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.errors), usableCpus());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && !strcmp(argv[1], "--run"))
        return runOnce(argv[2], argc >= 5 && !strcmp(argv[3], "--seconds") ? atof(argv[4]) : 3.0);
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
