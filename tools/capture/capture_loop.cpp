// The capture loop. Single-threaded: it pumps the library and saves each
// frame before it releases the frame's slot. What it reports comes from two
// places: its own counts (frames it received, empty frames, files written,
// the statuses the calls returned) and the library's stream statistics
// (frames lost, by cause).
#include "capture_loop.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include <unistd.h>

#include "frame_files.h"
#include "json_out.h"
#include "log_sink.h"
#include "exit_codes.h"
#include "stop.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Summary {
    long frames = 0;          // frames the tool received (empty ones included)
    long empty = 0;           // of those, frames of size 0: not written
    long written = 0;         // frames written to files or standard output
    double bytes = 0;
    std::map<std::string, long> errors;  // status name (or "write failed") -> times
    long errorCount = 0;
    bool gone = false;        // the board was disconnected
    bool writeFailed = false;
    bool timedOut = false;
    SenvoraStreamStats stats{};
};

// Counts one error under its name (a status name or "write failed").
void countError(Summary& s, const std::string& what) {
    s.errors[what]++;
    s.errorCount++;
}

// The library's statistics of the stream so far (zeros when it has none).
void readStats(SenvoraHandle h, Summary& s) {
    s.stats = SenvoraStreamStats{};
    s.stats.u32Size = sizeof s.stats;
    if (Senvora_getStreamStats(h, &s.stats) != USB_CAMERA_NO_ERROR) {
        s.stats = SenvoraStreamStats{};
    }
}

// The progress line on standard error (in place on a terminal, a line a
// second otherwise); nothing with --quiet. final ends the line in place.
void progress(const Options& opt, const Summary& s, double elapsed, bool final) {
    if (opt.quiet) return;
    double mbs = elapsed > 0 ? s.bytes / elapsed / 1e6 : 0;
    unsigned long long lost = s.stats.u64FramesLost;
    if (isatty(STDERR_FILENO)) {
        if (opt.seconds >= 0)
            std::fprintf(stderr, "\rframes %ld  lost %llu  errors %ld  %.1f/%.0f s  %.1f MB/s   ", s.frames, lost,
                         s.errorCount, elapsed, opt.seconds, mbs);
        else
            std::fprintf(stderr, "\rframes %ld/%ld  lost %llu  errors %ld  %.1f MB/s   ", s.frames, opt.frames, lost,
                         s.errorCount, mbs);
        if (final) std::fputc('\n', stderr);
    } else if (!final) {
        std::fprintf(stderr, "frames %ld  lost %llu  errors %ld  %.1f MB/s\n", s.frames, lost, s.errorCount, mbs);
    }
}

// Hands one frame to its destination: a file named by the pattern, or
// standard output. A frame of size 0 is counted and not written. Returns
// false when the capture must stop (a write failed; already reported).
bool deliver(const Options& opt, const std::string& serial, const SenvoraOutData& f, Summary& s,
             const FrameSink* sink) {
    const long index = s.frames++;
    s.bytes += f.stImagePara.u32Size;
    if (f.stImagePara.u32Size == 0) {
        s.empty++;
        return true;
    }
    if (sink) {
        if (!(*sink)(f, index)) {
            countError(s, "write failed");
            s.writeFailed = true;
            return false;
        }
        s.written++;
        return true;
    }
    if (opt.save == SaveAs::None) return true;
    if (opt.toStdout()) {
        size_t n = f.stImagePara.u32Size;
        if (!writeFrameStream(f.pu8ImageData, n)) {
            fail("cannot write frame %ld to standard output: %s", index,
                 errno == EPIPE ? "the reader closed the pipe" : std::strerror(errno));
            countError(s, "write failed");
            s.writeFailed = true;
            return false;
        }
        s.written++;
        return true;
    }
    std::string path;
    const char* ext = extensionFor(opt.save, f.stImagePara.emImageFmtMode);
    if (!expandPattern(opt.pattern, index, serial, Senvora_frameTimeNs(&f), f.stImagePara, ext, path)) {
        countError(s, "write failed");
        s.writeFailed = true;
        return false;
    }
    errno = 0;
    if (!saveFrame(path, f, opt.save, opt.quality)) {
        fail("cannot write '%s': %s", path.c_str(), errno ? std::strerror(errno) : "the image encoder failed");
        countError(s, "write failed");
        s.writeFailed = true;
        return false;
    }
    s.written++;
    return true;
}

// Whether the capture has what it came for: Ctrl-C, the time, or the count.
bool finished(const Options& opt, const Summary& s, Clock::time_point t0) {
    if (g_stop) return true;
    if (opt.seconds > 0) return since(t0) >= opt.seconds;
    if (opt.seconds == 0) return false;
    return s.frames >= opt.frames;
}

// Between two waits: false once no frame came for --timeout (s.timedOut
// set); refreshes the statistics and the progress line now and then.
bool keepGoing(SenvoraHandle h, const Options& opt, Summary& s, Clock::time_point t0, Clock::time_point lastFrame,
               Clock::time_point& lastProgress) {
    if (since(lastFrame) >= opt.timeout) {
        s.timedOut = true;
        return false;
    }
    if (since(lastProgress) >= (isatty(STDERR_FILENO) ? 0.2 : 1.0)) {
        readStats(h, s);
        progress(opt, s, since(t0), false);
        lastProgress = Clock::now();
    }
    return true;
}

// Free-running capture. Fills s.
void stream(SenvoraHandle h, const Options& opt, const std::string& serial, Summary& s, Clock::time_point t0,
            const FrameSink* sink) {
    auto lastFrame = t0, lastProgress = t0;
    int restarts = 0;
    while (!finished(opt, s, t0)) {
        Uint32 st = Senvora_captureImage(h);
        if (st == USB_CAMERA_DEVICE_GONE_ERROR) {
            s.gone = true;
            return;
        }
        if (st > 255) {
            countError(s, Senvora_statusText(st));
            if (st == USB_CAMERA_USB_TASK_ERROR) {
                // The stream stopped (a transfer error): restart it a few times.
                if (++restarts > 3) {
                    fail("the stream stopped and does not restart");
                    return;
                }
                Senvora_endCaptureImage(h);
                Uint32 again = Senvora_beginCaptureImage(h);
                if (again == USB_CAMERA_DEVICE_GONE_ERROR) {
                    s.gone = true;
                    return;
                }
                if (again != USB_CAMERA_NO_ERROR) {
                    countError(s, Senvora_statusText(again));
                    return;
                }
            }
        }
        const SenvoraOutData* f = nullptr;
        while (!finished(opt, s, t0) && Senvora_availableImage(h) > 0 &&
               Senvora_readImage(h, f) == USB_CAMERA_NO_ERROR && f) {
            bool ok = deliver(opt, serial, *f, s, sink);
            Senvora_del(h);
            if (!ok) return;
            lastFrame = Clock::now();
        }
        if (!keepGoing(h, opt, s, t0, lastFrame, lastProgress)) return;
    }
}

// Single-frame mode: one frame per software trigger, or per pulse on the
// board's trigger input. Fills s.
void triggered(SenvoraHandle h, const Options& opt, const std::string& serial, Summary& s, Clock::time_point t0,
               const FrameSink* sink) {
    auto lastFrame = t0, lastProgress = t0;
    while (!finished(opt, s, t0)) {
        if (opt.trigger == Trigger::Soft) {
            Uint32 st = Senvora_softTrigger(h);
            if (st == USB_CAMERA_DEVICE_GONE_ERROR) {
                s.gone = true;
                return;
            }
            if (st != USB_CAMERA_NO_ERROR) countError(s, Senvora_statusText(st));
        }
        // One wait per frame, as long as --timeout allows (a frame that
        // arrives between two calls waits for the next one). Ctrl-C
        // therefore takes effect when the wait ends (a second one at once).
        double left = opt.timeout - since(lastFrame);
        int waitMs = static_cast<int>(left * 1000);
        if (waitMs < 1) waitMs = 1;
        const SenvoraOutData* f = nullptr;
        Uint32 st = Senvora_getSingleFrame(h, f, waitMs);
        if (st == USB_CAMERA_DEVICE_GONE_ERROR) {
            s.gone = true;
            return;
        }
        if (st == USB_CAMERA_NO_ERROR && f) {
            bool ok = deliver(opt, serial, *f, s, sink);
            Senvora_del(h);
            if (!ok) return;
            lastFrame = Clock::now();
        } else if (!(st == USB_CAMERA_USB_TIMEOUT_ERROR && opt.trigger == Trigger::External)) {
            countError(s, Senvora_statusText(st));
        }
        if (!keepGoing(h, opt, s, t0, lastFrame, lastProgress)) return;
    }
}

// The summary for --json: one "summary" object (docs/capture-tool.md).
void printSummaryJson(FILE* out, const Options& opt, const Summary& s, double elapsed) {
    const SenvoraStreamStats& st = s.stats;
    JsonValue errors = JsonValue::object();
    for (const auto& e : s.errors) errors.add(e.first.c_str(), jsonInt(e.second));
    JsonValue lines = JsonValue::array();
    char formula[96];
    const unsigned long long want = expectedFrameBytes(opt.cfg, formula, sizeof formula);
    for (const auto& e : logSinkCounts()) {
        unsigned long long got = 0;
        const bool length = receivedLength(e.first, got) && want != 0;
        lines.push(JsonValue::object()
                       .add("line", jsonString(e.first))
                       .add("count", jsonInt(e.second))
                       .add("received_bytes", length ? jsonUint(got) : jsonNull())
                       .add("expected_bytes", length ? jsonUint(want) : jsonNull()));
    }
    const bool rate = s.frames > 0 && elapsed > 0;
    JsonValue r = jsonReport("summary");
    r.add("frames", jsonInt(s.frames)).add("written", jsonInt(s.written)).add("empty", jsonInt(s.empty));
    r.add("lost", jsonUint(st.u64FramesLost)).add("seconds", jsonReal(elapsed));
    r.add("frames_per_second", rate ? jsonReal(s.frames / elapsed) : jsonNull());
    r.add("megabytes_per_second", rate ? jsonReal(s.bytes / elapsed / 1e6) : jsonNull());
    r.add("errors", errors);
    r.add("lost_by_cause", JsonValue::object()
                               .add("counter_gap", jsonUint(st.u64LostCounterGap))
                               .add("queue_full", jsonUint(st.u64LostQueueFull))
                               .add("bad_length", jsonUint(st.u64LostBadLength))
                               .add("resync", jsonUint(st.u64LostResync))
                               .add("timeout", jsonUint(st.u64LostTimeout)));
    r.add("timed_out", jsonBool(s.timedOut)).add("disconnected", jsonBool(s.gone));
    r.add("interrupted", jsonBool(g_stop != 0)).add("library_lines", lines);
    writeJsonLine(out, r);
}

// The summary: counts, rate (only when frames came), errors, the library's
// repeated lines and what they mean. On out.
void printSummary(FILE* out, const Options& opt, const Summary& s, double elapsed) {
    if (opt.json) {
        printSummaryJson(out, opt, s, elapsed);
        return;
    }
    const SenvoraStreamStats& st = s.stats;
    std::fprintf(out, "frames: %ld delivered, %llu lost", s.frames, static_cast<unsigned long long>(st.u64FramesLost));
    if (s.empty > 0) std::fprintf(out, ", %ld empty", s.empty);
    std::fprintf(out, " in %.2f s", elapsed);
    if (s.frames > 0 && elapsed > 0)
        std::fprintf(out, " (%.1f frames/s), %.1f MB/s", s.frames / elapsed, s.bytes / elapsed / 1e6);
    std::fputc('\n', out);
    if (s.errors.empty()) {
        std::fprintf(out, "errors: none\n");
    } else {
        std::fprintf(out, "errors:");
        for (const auto& e : s.errors) std::fprintf(out, " %s %ld", e.first.c_str(), e.second);
        std::fputc('\n', out);
    }
    if (st.u64FramesLost > 0) {
        std::fprintf(out,
                     "  lost: %llu counter gap, %llu queue full, %llu bad length, %llu resync, %llu timeout "
                     "(a board faster than this host, or frames that do not match the configuration)\n",
                     static_cast<unsigned long long>(st.u64LostCounterGap),
                     static_cast<unsigned long long>(st.u64LostQueueFull),
                     static_cast<unsigned long long>(st.u64LostBadLength),
                     static_cast<unsigned long long>(st.u64LostResync),
                     static_cast<unsigned long long>(st.u64LostTimeout));
    }
    if (s.empty > 0) {
        std::fprintf(out,
                     "  %ld frame%s arrived empty and %s not written: %s\n", s.empty, s.empty == 1 ? "" : "s",
                     s.empty == 1 ? "was" : "were",
                     opt.cfg.emImageFmtMode == FORMAT_MODE_JPG
                         ? "-F jpg is set but the board sends no JPEG data (check -F against the register list)"
                         : "the board sent frames of no bytes");
    }
    logSinkSummary(out, opt.cfg);
}

}  // namespace

// Streams (or triggers) until the frame count or the time is reached,
// Ctrl-C, a write failure, an unplug, or no frame for opt.timeout seconds;
// saves each frame; prints the summary (on standard error with -o -).
// Returns the exit code: EXIT_GONE after an unplug, EXIT_OUTPUT after a
// write failure, EXIT_CAPTURE for errors, lost or empty frames, a short
// count or a timeout, EXIT_BOARD when the stream does not start.
int captureFrames(SenvoraHandle h, const Options& opt, const std::string& serial, const FrameSink* sink) {
    FILE* out = opt.toStdout() ? stderr : stdout;
    Summary s;
    if (opt.trigger != Trigger::None) {
        Uint32 st = Senvora_setMode(h, 1);
        if (st != USB_CAMERA_NO_ERROR) {
            fail("cannot enter trigger mode: %s%s", Senvora_statusText(st),
                 st == USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR
                     ? " (this board has no single-frame mode: it needs a USB 2 board with a newer CPLD)"
                     : "");
            return st == USB_CAMERA_DEVICE_GONE_ERROR ? EXIT_GONE : EXIT_BOARD;
        }
    } else {
        Uint32 st = Senvora_beginCaptureImage(h);
        if (st != USB_CAMERA_NO_ERROR) {
            Senvora_endCaptureImage(h);
            if (st == USB_CAMERA_DEVICE_GONE_ERROR) {
                fail("board disconnected");
                return EXIT_GONE;
            }
            fail("cannot start the stream: %s", Senvora_statusText(st));
            return EXIT_BOARD;
        }
    }
    logSinkCapturing(true, opt.quiet);
    auto t0 = Clock::now();
    if (opt.trigger != Trigger::None) triggered(h, opt, serial, s, t0, sink);
    else stream(h, opt, serial, s, t0, sink);
    double elapsed = since(t0);
    readStats(h, s);
    if (opt.trigger != Trigger::None) {
        if (!s.gone) Senvora_setMode(h, 2);
    } else {
        Senvora_endCaptureImage(h);
    }
    logSinkCapturing(false, opt.quiet);
    progress(opt, s, elapsed, true);
    printSummary(out, opt, s, elapsed);
    std::fflush(out);

    if (s.gone) fail("board disconnected");
    if (s.timedOut)
        fail("no frame for %.0f s: %s", opt.timeout,
             opt.trigger == Trigger::External ? "no trigger arrived (is the trigger input wired?)"
                                              : "is the sensor set up (--regs) and the size right?");
    if (g_stop) fail("interrupted");
    if (s.gone) return EXIT_GONE;
    if (s.writeFailed) return EXIT_OUTPUT;
    bool shortCount = opt.seconds < 0 && s.frames < opt.frames;
    // Ctrl-C is the normal end of --seconds 0; with --frames N it leaves the count short.
    if (s.errorCount > 0 || shortCount || s.timedOut || s.empty > 0 || s.stats.u64FramesLost > 0) return EXIT_CAPTURE;
    return EXIT_OK;
}

}  // namespace tool
