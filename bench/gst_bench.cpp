/* senvorasrc ! fakesink against the C capture loop, on the same emulated
 * board in the same process, in alternating runs.
 *
 *   gst_bench [OUT.json] [SECONDS_PER_RUN] [PAIRS]
 *
 * Each pair runs the C loop (capture, then read and release every queued
 * frame, as e2e_bench does) and the pipeline for the same time, each on a
 * fresh board of the same preset, the order alternating from pair to pair;
 * the JSON holds frames/s of both per pair. Run under the emulator's preloads with GST_PLUGIN_PATH at
 * the plugin's folder (bench/run.sh does both). */
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SenvoraLib.h"
#include "senvora_emu.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1920, kHeight = 1080;

senvora_emu_board* add_board(senvora_emu* emu) {
    senvora_emu_board_config c;
    senvora_emu_board_config_init(&c, "usb3");
    c.width = kWidth;
    c.height = kHeight;
    c.format = FORMAT_MODE_YUV;
    return senvora_emu_add_board(emu, &c);
}

double c_loop(double seconds) {
    senvora_emu* emu = senvora_emu_new();
    add_board(emu);
    SenvoraCfg cfg{};
    cfg.u32Width = kWidth;
    cfg.u32Height = kHeight;
    cfg.u8PixelBytes = 1;
    cfg.emImageFmtMode = FORMAT_MODE_YUV;
    SenvoraHandle h = nullptr;
    double fps = 0;
    if (Senvora_open(h, &cfg, 0) == 0 && Senvora_beginCaptureImage(h) == 0) {
        // Warm-up frames, then the timed part.
        uint64_t frames = 0;
        for (int i = 0; i < 10; i++) {
            Senvora_captureImage(h);
            Senvora_flush(h);
        }
        const auto t0 = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
            if (Senvora_captureImage(h) > 255) continue;
            const SenvoraOutData* f = nullptr;
            while (Senvora_readImage(h, f) == 0) {
                frames++;
                Senvora_del(h);
            }
        }
        fps = frames / std::chrono::duration<double>(Clock::now() - t0).count();
        Senvora_endCaptureImage(h);
    }
    Senvora_close(h);
    senvora_emu_free(emu);
    return fps;
}

std::atomic<uint64_t> g_buffers{0};

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer) {
    g_buffers.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

double gst_pipeline(double seconds) {
    senvora_emu* emu = senvora_emu_new();
    add_board(emu);
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(
        "senvorasrc format=yuv width=1920 height=1080 stats-interval=0 ! fakesink name=sink sync=false", &err);
    if (!p) {
        std::fprintf(stderr, "pipeline: %s\n", err ? err->message : "?");
        senvora_emu_free(emu);
        return 0;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, nullptr, nullptr);
    gst_element_set_state(p, GST_STATE_PLAYING);
    // Warm-up: the first frames (open, negotiation) are not counted.
    const auto start = Clock::now();
    while (g_buffers.load() < 10 && Clock::now() - start < std::chrono::seconds(10)) g_usleep(1000);
    const uint64_t b0 = g_buffers.load();
    const auto t0 = Clock::now();
    g_usleep(gulong(seconds * 1e6));
    const uint64_t b1 = g_buffers.load();
    const double fps = (b1 - b0) / std::chrono::duration<double>(Clock::now() - t0).count();
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(p);
    senvora_emu_free(emu);
    return fps;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    const char* out = argc > 1 ? argv[1] : nullptr;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    const int pairs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (!gst_element_factory_find("senvorasrc")) {
        std::fprintf(stderr, "senvorasrc not found: set GST_PLUGIN_PATH to the plugin's folder\n");
        return 1;
    }
    std::string json = "{\"preset\": \"usb3\", \"frame\": \"yuv1080p\", \"pairs\": [";
    for (int i = 0; i < pairs; i++) {
        // Alternating which goes first, so that a drift of the shared
        // machine's load weighs on both.
        double c, g;
        if (i % 2 == 0) {
            c = c_loop(seconds);
            g = gst_pipeline(seconds);
        } else {
            g = gst_pipeline(seconds);
            c = c_loop(seconds);
        }
        std::printf("pair %d: C loop %.1f frames/s, senvorasrc ! fakesink %.1f frames/s, ratio %.3f\n", i + 1, c, g,
                    c > 0 ? g / c : 0);
        std::fflush(stdout);
        char item[160];
        std::snprintf(item, sizeof item, "%s{\"c_fps\": %.3f, \"gst_fps\": %.3f}", i ? ", " : "", c, g);
        json += item;
    }
    json += "]}\n";
    if (out) {
        FILE* f = std::fopen(out, "w");
        if (f) {
            std::fputs(json.c_str(), f);
            std::fclose(f);
        }
    }
    return 0;
}
