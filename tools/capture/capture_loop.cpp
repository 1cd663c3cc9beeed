// The capture loop. Single-threaded: it pumps the library and saves each
// frame before it releases the frame's slot.
#include "capture_loop.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include <unistd.h>

#include "frame_files.h"
#include "messages.h"

namespace tool {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Summary {
    long frames = 0;
    double bytes = 0;
    std::map<std::string, long> errors;
    long errorCount = 0;
};

void progress(const Options& opt, const Summary& s, double elapsed, bool final) {
    if (opt.quiet) return;
    double mbs = elapsed > 0 ? s.bytes / elapsed / 1e6 : 0;
    if (isatty(STDERR_FILENO)) {
        if (opt.seconds >= 0)
            std::fprintf(stderr, "\rframes %ld  %.1f/%.0f s  errors %ld  %.1f MB/s   ", s.frames, elapsed,
                         opt.seconds, s.errorCount, mbs);
        else
            std::fprintf(stderr, "\rframes %ld/%ld  errors %ld  %.1f MB/s   ", s.frames, opt.frames,
                         s.errorCount, mbs);
        if (final) std::fputc('\n', stderr);
    } else if (!final) {
        std::fprintf(stderr, "frames %ld  errors %ld  %.1f MB/s\n", s.frames, s.errorCount, mbs);
    }
}

// Streams until the frame count or the time is reached, Ctrl-C, or no frame

}  // namespace

// came for opt.timeout seconds; saves each frame. Returns the exit code.
int captureFrames(SenvoraHandle h, const Options& opt, const std::string& serial) {
    Summary s;
    int rc = EXIT_OK;
    Uint32 st = Senvora_beginCaptureImage(h);
    if (st != USB_CAMERA_NO_ERROR) {
        fail("cannot start the stream: %s", Senvora_statusText(st));
        Senvora_endCaptureImage(h);
        return EXIT_BOARD;
    }
    auto t0 = Clock::now();
    auto lastFrame = t0, lastProgress = t0;
    int restarts = 0;
    bool timedOut = false;
    auto done = [&]() {
        if (g_stop) return true;
        if (opt.seconds > 0) return since(t0) >= opt.seconds;
        if (opt.seconds == 0) return false;
        return s.frames >= opt.frames;
    };
    while (!done() && rc == EXIT_OK) {
        st = Senvora_captureImage(h);
        if (st > 255) {
            s.errors[Senvora_statusText(st)]++;
            s.errorCount++;
            if (st == USB_CAMERA_USB_TASK_ERROR) {
                // The stream stopped (transfer error or device gone): restart it a few times.
                if (++restarts > 3) {
                    fail("the stream stopped and does not restart");
                    break;
                }
                Senvora_endCaptureImage(h);
                Uint32 again = Senvora_beginCaptureImage(h);
                if (again != USB_CAMERA_NO_ERROR) {
                    s.errors[Senvora_statusText(again)]++;
                    s.errorCount++;
                    break;
                }
            }
        }
        const SenvoraOutData* f = nullptr;
        while (!done() && Senvora_availableImage(h) > 0 && Senvora_readImage(h, f) == USB_CAMERA_NO_ERROR && f) {
            if (opt.save != SaveAs::None) {
                std::string path;
                const char* ext = extensionFor(opt.save, f->stImagePara.emImageFmtMode);
                if (!expandPattern(opt.pattern, s.frames, serial, f->u64Time, f->stImagePara, ext, path)) {
                    rc = EXIT_USAGE;
                } else if (!saveFrame(path, *f, opt.save, opt.quality)) {
                    fail("cannot write '%s': %s", path.c_str(), std::strerror(errno));
                    rc = EXIT_OUTPUT;
                }
            }
            s.bytes += f->stImagePara.u32Size;
            Senvora_del(h);
            if (rc != EXIT_OK) break;
            s.frames++;
            lastFrame = Clock::now();
        }
        if (since(lastFrame) >= opt.timeout) {
            timedOut = true;
            break;
        }
        if (since(lastProgress) >= (isatty(STDERR_FILENO) ? 0.2 : 1.0)) {
            progress(opt, s, since(t0), false);
            lastProgress = Clock::now();
        }
    }
    double elapsed = since(t0);
    Senvora_endCaptureImage(h);
    progress(opt, s, elapsed, true);

    std::printf("frames: %ld in %.2f s (%.1f frames/s), %.1f MB/s\n", s.frames, elapsed,
                elapsed > 0 ? s.frames / elapsed : 0.0, elapsed > 0 ? s.bytes / elapsed / 1e6 : 0.0);
    if (s.errors.empty()) {
        std::printf("errors: none\n");
    } else {
        std::printf("errors:");
        for (const auto& e : s.errors) std::printf(" %s %ld", e.first.c_str(), e.second);
        std::printf("\n");
    }
    if (timedOut) fail("no frame for %.0f s: is the sensor set up (--regs) and the size right?", opt.timeout);
    if (g_stop) fail("interrupted");
    if (rc != EXIT_OK) return rc;
    bool shortCount = opt.seconds < 0 && s.frames < opt.frames;
    // Ctrl-C is the normal end of --seconds 0; with --frames N it leaves the count short.
    if (s.errorCount > 0 || shortCount || timedOut) return EXIT_CAPTURE;
    return EXIT_OK;
}

}  // namespace tool
