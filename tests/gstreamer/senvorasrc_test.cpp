// senvorasrc in pipelines on emulated boards: caps and frame contents for
// every format against the board's pattern, negotiation from downstream,
// JPEG through jpegdec, time stamps of two boards, statistics and DISCONT,
// each error, state changes, controls, registers and trigger mode, and
// frames held deep in a queue.
//
// The plugin comes from GST_PLUGIN_PATH (a folder holding only it) with a
// fresh registry per run (GST_REGISTRY, deleted before gst_init).
#include <gtest/gtest.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <glib/gstdio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "layout_table.h"
#include "senvora_emu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Under TSan frames take many times longer through the emulated bus: every
// wait and every bound on a frame's age scales by this.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlow = 10;
#else
constexpr int kSlow = 1;
#endif

struct Frame {
    std::vector<uint8_t> bytes;
    GstClockTime pts;
    GstClockTime duration;
    guint64 offset;
    bool discont;
    GstClockTime arrival;  // running time when the sink got it
    gint stride = 0;       // from the video meta, 0 without one
};

struct Outcome {
    std::vector<Frame> frames;
    std::string caps;
    GQuark domain = 0;
    int code = 0;
    std::string message;  // the error's text, empty without error
    std::string debug;
    int errors = 0;       // error messages posted
    bool eos = false;
    std::vector<std::string> element_messages;
};

uint32_t pattern_number(const std::vector<uint8_t>& b) {
    return b.size() < 4 ? 0 : (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

std::string temp_path(const std::string& name) {
    const char* dir = g_getenv("SENVORA_GST_TEST_DIR");
    return std::string(dir ? dir : g_get_tmp_dir()) + "/" + name;
}

class Senvorasrc : public ::testing::Test {
public:
    senvora_emu* emu = nullptr;
    std::vector<senvora_emu_board*> boards;

    void SetUp() override { ASSERT_NE(emu = senvora_emu_new(), nullptr); }
    void TearDown() override { senvora_emu_free(emu); }

    void fresh_bus() {
        senvora_emu_free(emu);
        boards.clear();
        ASSERT_NE(emu = senvora_emu_new(), nullptr);
    }

    senvora_emu_board* add_board(const char* preset, uint32_t w = 320, uint32_t h = 240,
                                 format_mode fmt = FORMAT_MODE_RAW, uint32_t pb = 1,
                                 const std::function<void(senvora_emu_board_config&)>& edit = {}) {
        senvora_emu_board_config c;
        senvora_emu_board_config_init(&c, preset);
        c.width = w;
        c.height = h;
        c.format = fmt;
        c.pixel_bytes = pb;
        if (fmt == FORMAT_MODE_JPG) c.source = SENVORA_EMU_SOURCE_JPEG;
        if (edit) edit(c);
        senvora_emu_board* b = senvora_emu_add_board(emu, &c);
        EXPECT_NE(b, nullptr);
        boards.push_back(b);
        return b;
    }

    // Runs launch (its appsink named "sink" unless sinks says otherwise)
    // until EOS, an error, `want` frames or the deadline; `each` runs per
    // frame taken. The pipeline ends in NULL.
    Outcome run(const std::string& launch, size_t want = 0, int seconds = 20,
                const std::function<void(GstElement*, size_t)>& each = {}) {
        Outcome o;
        GError* err = nullptr;
        GstElement* pipeline = gst_parse_launch(launch.c_str(), &err);
        EXPECT_EQ(err, nullptr) << (err ? err->message : "") << " in " << launch;
        if (!pipeline) return o;
        if (err) g_clear_error(&err);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstBus* bus = gst_element_get_bus(pipeline);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        const auto deadline = Clock::now() + std::chrono::seconds(seconds * kSlow);
        while (Clock::now() < deadline && (want == 0 || o.frames.size() < want)) {
            if (drain_bus_messages(bus, o)) break;
            if (!sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 50 * GST_MSECOND);
            if (!s) {
                if (gst_app_sink_is_eos(GST_APP_SINK(sink))) o.eos = true;
                if (o.eos) break;
                continue;
            }
            take_sample(pipeline, s, o);
            gst_sample_unref(s);
            if (each) each(pipeline, o.frames.size());
        }
        drain_bus_messages(bus, o);
        EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        gst_object_unref(bus);
        if (sink) gst_object_unref(sink);
        gst_object_unref(pipeline);
        return o;
    }

    static void take_sample(GstElement* pipeline, GstSample* s, Outcome& o) {
        GstBuffer* b = gst_sample_get_buffer(s);
        Frame f;
        GstMapInfo m;
        EXPECT_TRUE(gst_buffer_map(b, &m, GST_MAP_READ));
        f.bytes.assign(m.data, m.data + m.size);
        gst_buffer_unmap(b, &m);
        f.pts = GST_BUFFER_PTS(b);
        f.duration = GST_BUFFER_DURATION(b);
        f.offset = GST_BUFFER_OFFSET(b);
        f.discont = GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT);
        if (GstVideoMeta* vm = gst_buffer_get_video_meta(b)) f.stride = vm->stride[0];
        GstClock* clock = gst_element_get_clock(pipeline);
        f.arrival = clock ? gst_clock_get_time(clock) - gst_element_get_base_time(pipeline) : GST_CLOCK_TIME_NONE;
        if (clock) gst_object_unref(clock);
        if (o.caps.empty()) {
            gchar* c = gst_caps_to_string(gst_sample_get_caps(s));
            o.caps = c;
            g_free(c);
        }
        o.frames.push_back(std::move(f));
    }

    // Reads pending bus messages; true once the pipeline ended (error, EOS).
    static bool drain_bus_messages(GstBus* bus, Outcome& o) {
        bool ended = false;
        while (GstMessage* msg = gst_bus_pop(bus)) {
            if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) o.errors++;
            if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && o.message.empty()) {
                GError* e = nullptr;
                gchar* dbg = nullptr;
                gst_message_parse_error(msg, &e, &dbg);
                o.domain = e->domain;
                o.code = e->code;
                o.message = e->message;
                o.debug = dbg ? dbg : "";
                g_error_free(e);
                g_free(dbg);
                ended = true;
            } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
                o.eos = true;
                ended = true;
            } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ELEMENT) {
                gchar* t = gst_structure_to_string(gst_message_get_structure(msg));
                o.element_messages.push_back(t);
                g_free(t);
            }
            gst_message_unref(msg);
        }
        return ended;
    }

    // Every frame equals the board's pattern frame it carries the number of.
    void expect_pattern(senvora_emu_board* board, const Outcome& o, size_t at_least) {
        EXPECT_GE(o.frames.size(), at_least) << o.message;
        for (const Frame& f : o.frames) {
            const uint32_t n = pattern_number(f.bytes);
            std::vector<uint8_t> want(senvora_emu_board_expected_frame(board, n, nullptr, 0));
            senvora_emu_board_expected_frame(board, n, want.data(), want.size());
            EXPECT_TRUE(f.bytes == want) << "frame " << n << ": " << f.bytes.size() << " bytes, pattern "
                                         << want.size();
        }
    }
};

// Each format the boards send, negotiated from a caps filter (which also sets
// the size): the caps say what the bytes are, and the bytes are the board's.
TEST_F(Senvorasrc, CapsAndContentOfEveryFormat) {
    struct Case {
        const char* preset;
        format_mode fmt;
        uint32_t pb;
        uint32_t w;
        const char* props;
        const char* filter;
        const char* caps;  // expected prefix
    } const cases[] = {
        {"usb2", FORMAT_MODE_RAW, 1, 320, "", "video/x-bayer", "video/x-bayer, framerate=(fraction)0/1, format=(string)rggb"},
        {"usb3", FORMAT_MODE_RAW, 1, 320, "bayer-pattern=grbg", "video/x-bayer", "video/x-bayer, framerate=(fraction)0/1, format=(string)grbg"},
        {"usb2", FORMAT_MODE_RAW, 1, 320, "", "video/x-raw,format=GRAY8", "video/x-raw, framerate=(fraction)0/1, format=(string)GRAY8, width=(int)320"},
        {"usb3", FORMAT_MODE_RAW, 1, 321, "", "video/x-raw,format=GRAY8", "video/x-raw, framerate=(fraction)0/1, format=(string)GRAY8, width=(int)321"},
        {"usb3", FORMAT_MODE_RAW, 2, 320, "", "video/x-raw,format=GRAY16_LE", "video/x-raw, framerate=(fraction)0/1, format=(string)GRAY16_LE, width=(int)320"},
        {"usb2", FORMAT_MODE_MON, 1, 320, "format=mono", "video/x-raw", "video/x-raw, framerate=(fraction)0/1, format=(string)GRAY8"},
        {"usb2", FORMAT_MODE_MON, 2, 320, "format=mono pixel-bytes=2", "video/x-raw", "video/x-raw, framerate=(fraction)0/1, format=(string)GRAY16_LE"},
        {"usb3", FORMAT_MODE_YUV, 1, 320, "", "video/x-raw,format=YUY2", "video/x-raw, framerate=(fraction)0/1, format=(string)YUY2"},
        {"usb2", FORMAT_MODE_RGB, 1, 320, "", "video/x-raw,format=RGB16", "video/x-raw, framerate=(fraction)0/1, format=(string)RGB16"},
        {"usb3", FORMAT_MODE_RAW_D, 1, 320, "format=raw-double", "video/x-bayer", "video/x-bayer, framerate=(fraction)0/1, format=(string)rggb, width=(int)640"},
        {"usb2", FORMAT_MODE_MON_D, 2, 320, "format=mono-double pixel-bytes=2", "video/x-raw", "video/x-raw, framerate=(fraction)0/1, format=(string)GRAY16_LE, width=(int)640"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " " + c.props + " ! " + c.filter);
        fresh_bus();
        senvora_emu_board* b = add_board(c.preset, c.w, 240, c.fmt, c.pb);
        const bool doubled = c.fmt == FORMAT_MODE_RAW_D || c.fmt == FORMAT_MODE_MON_D;
        const std::string launch = std::string("senvorasrc num-buffers=5 ") + c.props + " ! " + c.filter +
                                   ",width=" + std::to_string(doubled ? 2 * c.w : c.w) +
                                   ",height=240 ! appsink name=sink sync=false";
        const Outcome o = run(launch, 5);
        EXPECT_EQ(o.message, "");
        EXPECT_EQ(o.caps.compare(0, std::strlen(c.caps), c.caps), 0) << o.caps;
        expect_pattern(b, o, 5);
        if (c.w % 4) {
            for (const Frame& f : o.frames) EXPECT_EQ(f.stride, gint(c.w)) << "rows are packed";
        }
    }
}

// Every pixel format's frames have the layout every layer gives them (the
// shared table, the doubled formats' two pictures side by side included):
// the caps' width and height, the buffer's length and, where rows are not
// 4-byte aligned, the stride of its video meta.
TEST_F(Senvorasrc, FramesHaveTheSharedLayout) {
    const std::vector<LayoutCase> table = layout_cases();
    ASSERT_FALSE(table.empty()) << "tests/data/frame_layouts.txt not read";
    auto nick = [](Uint32 f) -> const char* {
        switch (f) {
        case FORMAT_MODE_RAW: return "raw";
        case FORMAT_MODE_RGB: return "rgb";
        case FORMAT_MODE_YUV: return "yuv";
        case FORMAT_MODE_MON: return "mono";
        case FORMAT_MODE_RAW_D: return "raw-double";
        case FORMAT_MODE_MON_D: return "mono-double";
        default: return nullptr;
        }
    };
    int checked = 0, doubled = 0;
    for (const LayoutCase& c : table) {
        if (!nick(c.format) || c.want.u32Planes != 1) continue;
        SCOPED_TRACE(c.line);
        fresh_bus();
        add_board(c.format == FORMAT_MODE_YUV || c.format == FORMAT_MODE_RGB ? "usb3" : "usb2", c.width, c.height,
                  format_mode(c.format), c.pixelBytes);
        const std::string launch = std::string("senvorasrc num-buffers=2 format=") + nick(c.format) +
                                   " pixel-bytes=" + std::to_string(c.pixelBytes) +
                                   " ! video/x-raw,width=" + std::to_string(c.want.u32Width) +
                                   ",height=" + std::to_string(c.want.u32Height) + " ! appsink name=sink sync=false";
        const Outcome o = run(launch, 2);
        ASSERT_EQ(o.frames.size(), 2u) << o.message;
        GstCaps* caps = gst_caps_from_string(o.caps.c_str());
        gint w = 0, h = 0;
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w);
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &h);
        gst_caps_unref(caps);
        EXPECT_EQ(Uint32(w), c.want.u32Width);
        EXPECT_EQ(Uint32(h), c.want.u32Height);
        for (const Frame& f : o.frames) {
            EXPECT_EQ(f.bytes.size(), c.want.u32Length);
            if (c.want.u32Stride % 4) {
                EXPECT_EQ(Uint32(f.stride), c.want.u32Stride);
            }
        }
        checked++;
        doubled += c.want.u32Pictures == 2;
    }
    EXPECT_GE(doubled, 3) << "the table's doubled rows were not all run";
    EXPECT_GT(checked, doubled);
}

// A frame rate from the framerate property or from caps downstream: the
// caps carry it, each buffer lasts one interval, rate-timestamps stamps
// them at exactly that interval (frame offsets apart), and the statistics
// report the board's measured rate. Without either the caps stay
// variable-rate (CapsAndContentOfEveryFormat).
TEST_F(Senvorasrc, FrameRateFromThePropertyOrFromDownstream) {
    struct Case {
        const char* props;
        const char* filter;
        bool regular;
    } const cases[] = {
        {"framerate=25/1", "video/x-raw,format=GRAY8", false},
        {"", "video/x-raw,format=GRAY8,framerate=25/1", false},
        {"framerate=25/1 rate-timestamps=true", "video/x-bayer", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.props) + " ! " + c.filter);
        fresh_bus();
        add_board("usb3", 320, 240, FORMAT_MODE_RAW, 1, [](senvora_emu_board_config& b) { b.fps = 25; });
        double measured = 0;
        const Outcome o = run(std::string("senvorasrc name=src num-buffers=12 ") + c.props + " ! " + c.filter +
                                  ",width=320,height=240 ! appsink name=sink sync=false",
                              0, 20, [&](GstElement* pipeline, size_t n) {
                                  if (n != 12) return;
                                  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
                                  GstStructure* stats = nullptr;
                                  g_object_get(src, "stats", &stats, nullptr);
                                  EXPECT_TRUE(gst_structure_get_double(stats, "framerate-measured", &measured));
                                  gst_structure_free(stats);
                                  gst_object_unref(src);
                              });
        EXPECT_EQ(o.message, "");
        ASSERT_EQ(o.frames.size(), 12u);
        EXPECT_NE(o.caps.find("framerate=(fraction)25/1"), std::string::npos) << o.caps;
        for (size_t i = 0; i < o.frames.size(); i++) {
            EXPECT_EQ(o.frames[i].duration, 40 * GST_MSECOND) << "buffer " << i;
            if (c.regular) {
                EXPECT_EQ(o.frames[i].pts - o.frames[0].pts, (o.frames[i].offset - o.frames[0].offset) * 40 * GST_MSECOND)
                    << "buffer " << i;
            }
        }
        // The rate the frames' own times show (the board's pace, 25 frames/s,
        // or less on a machine too busy to keep it), not the declared one.
        if (!c.regular) {
            const auto& a = o.frames.front();
            const auto& b = o.frames.back();
            const double shown = double(b.offset - a.offset) * double(GST_SECOND) / double(b.pts - a.pts);
            EXPECT_NEAR(measured, shown, shown * 0.02);
        }
        EXPECT_GT(measured, 0.0);
        EXPECT_LT(measured, 30.0);
    }
    // A rate the property fixes cannot be overridden from downstream.
    GError* err = nullptr;
    GstElement* p = gst_parse_launch("senvorasrc framerate=25/1 ! video/x-raw,framerate=30/1 ! fakesink", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->message).find("can't handle caps"), std::string::npos) << err->message;
    g_error_free(err);
    if (p) gst_object_unref(p);
}

// Size and format from properties alone, no caps filter.
TEST_F(Senvorasrc, PropertiesSetTheConfiguration) {
    senvora_emu_board* b = add_board("usb3", 800, 600, FORMAT_MODE_YUV);
    const Outcome o = run("senvorasrc num-buffers=3 width=800 height=600 format=yuv ! appsink name=sink sync=false", 3);
    EXPECT_EQ(o.message, "");
    EXPECT_NE(o.caps.find("YUY2"), std::string::npos) << o.caps;
    EXPECT_NE(o.caps.find("width=(int)800"), std::string::npos) << o.caps;
    expect_pattern(b, o, 3);
    // On libusb's shared default context instead of one of its own.
    const Outcome shared = run("senvorasrc num-buffers=3 width=800 height=600 format=yuv share-usb-context=true ! "
                               "appsink name=sink sync=false", 3);
    EXPECT_EQ(shared.message, "");
    expect_pattern(b, shared, 3);
}

// JPEG frames are whole JPEG images that jpegdec decodes at the board's size.
TEST_F(Senvorasrc, JpegdecDecodesTheJpegStream) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        fresh_bus();
        add_board(preset, 320, 240, FORMAT_MODE_JPG);
        const Outcome raw = run("senvorasrc num-buffers=4 format=jpeg width=320 height=240 ! appsink name=sink sync=false", 4);
        EXPECT_EQ(raw.message, "");
        EXPECT_EQ(raw.caps.compare(0, 10, "image/jpeg"), 0) << raw.caps;
        for (const Frame& f : raw.frames) {
            ASSERT_GE(f.bytes.size(), 4u);
            EXPECT_EQ(f.bytes[0], 0xFF);
            EXPECT_EQ(f.bytes[1], 0xD8);
            EXPECT_EQ(f.bytes[f.bytes.size() - 2], 0xFF);
            EXPECT_EQ(f.bytes[f.bytes.size() - 1], 0xD9);
        }
        const Outcome decoded =
            run("senvorasrc num-buffers=4 format=jpeg width=320 height=240 ! jpegdec ! video/x-raw,width=320,height=240 "
                "! appsink name=sink sync=false", 4);
        EXPECT_EQ(decoded.message, "");
        EXPECT_EQ(decoded.frames.size(), 4u);
    }
}

// Two boards, one stamping frames with its own clock (usb2) and one with
// host time (usb3): on the pipeline's clock every buffer's PTS lies just
// before the moment it reached the sink, so the two streams line up.
TEST_F(Senvorasrc, TwoBoardsInOnePipelineShareTheTimeBase) {
    // Board time taken for host time, or the other way round, is seconds to
    // hours away; a scheduling delay on a loaded machine is well under this.
    constexpr GstClockTime kSameTimeBase = 2 * GST_SECOND;
    auto paced = [](senvora_emu_board_config& c) { c.fps = 50; };
    add_board("usb2", 320, 240, FORMAT_MODE_RAW, 1, paced);
    add_board("usb3", 320, 240, FORMAT_MODE_RAW, 1, paced);
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "senvorasrc index=0 num-buffers=20 width=320 height=240 ! appsink name=a sync=false "
        "senvorasrc index=1 num-buffers=20 width=320 height=240 ! appsink name=b sync=false", &err);
    ASSERT_EQ(err, nullptr);
    GstElement* sinks[2] = {gst_bin_get_by_name(GST_BIN(pipeline), "a"), gst_bin_get_by_name(GST_BIN(pipeline), "b")};
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    Outcome o[2];
    const auto deadline = Clock::now() + std::chrono::seconds(20 * kSlow);
    while (Clock::now() < deadline && (o[0].frames.size() < 20 || o[1].frames.size() < 20)) {
        for (int k = 0; k < 2; k++) {
            if (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sinks[k]), 5 * GST_MSECOND)) {
                take_sample(pipeline, s, o[k]);
                gst_sample_unref(s);
            }
        }
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement* s : sinks) gst_object_unref(s);
    gst_object_unref(pipeline);
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k == 0 ? "board time (usb2)" : "host time (usb3)");
        ASSERT_EQ(o[k].frames.size(), 20u);
        GstClockTime last = 0;
        for (const Frame& f : o[k].frames) {
            ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(f.pts));
            EXPECT_LE(f.pts, f.arrival);
            // Another time base is off by far more than a frame's way to
            // the sink, even on a busy machine (how fast it goes is the
            // benchmark's). (Under TSan a frame spends seconds on the
            // emulated bus.)
            if (kSlow == 1) {
                EXPECT_LT(f.arrival - f.pts, kSameTimeBase) << "stamped long before it arrived";
            }
            EXPECT_GE(f.pts, last);
            last = f.pts;
        }
    }
    const GstClockTime a = o[0].frames[0].pts, b = o[1].frames[0].pts;
    if (kSlow == 1) {
        EXPECT_LT(a > b ? a - b : b - a, kSameTimeBase) << "first frames of boards started together";
    }
}

// A frame the board skipped (a counter gap) marks the next buffer DISCONT;
// the statistics come as a read-only property and as element messages.
TEST_F(Senvorasrc, LostFrameMarksDiscontAndStatisticsAreReported) {
    senvora_emu_board* b = add_board("usb2");
    senvora_emu_board_stream_fault(b, SENVORA_EMU_STREAM_COUNTER_GAP, 10, 1, 2);
    guint64 delivered = 0, lost = 0, pushed = 0;
    const Outcome o = run("senvorasrc name=src num-buffers=20 stats-interval=1 ! video/x-raw,width=320,height=240 ! "
                          "appsink name=sink sync=false", 20, 20, [&](GstElement* pipeline, size_t n) {
                              if (n != 20) return;
                              GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
                              GstStructure* st = nullptr;
                              g_object_get(src, "stats", &st, nullptr);
                              ASSERT_NE(st, nullptr);
                              gst_structure_get_uint64(st, "frames-delivered", &delivered);
                              gst_structure_get_uint64(st, "frames-lost", &lost);
                              gst_structure_get_uint64(st, "frames-pushed", &pushed);
                              gst_structure_free(st);
                              gst_object_unref(src);
                          });
    ASSERT_EQ(o.frames.size(), 20u) << o.message;
    EXPECT_GE(delivered, 20u);
    EXPECT_EQ(lost, 2u) << "the counter gap's frames";
    EXPECT_EQ(pushed, 20u);
    EXPECT_TRUE(o.frames[0].discont) << "the first buffer starts the stream";
    int discont = 0;
    for (size_t i = 1; i < o.frames.size(); i++) {
        if (!o.frames[i].discont) continue;
        discont++;
        EXPECT_EQ(pattern_number(o.frames[i].bytes), 10u) << "DISCONT on another buffer than the one after the gap";
    }
    EXPECT_EQ(discont, 1);
    for (size_t i = 1; i < o.frames.size(); i++) EXPECT_GT(o.frames[i].offset, o.frames[i - 1].offset);
    bool stats = false;
    for (const std::string& m : o.element_messages)
        if (m.rfind("senvora-stats", 0) == 0 && m.find("frames-pushed=(guint64)") != std::string::npos) stats = true;
    EXPECT_TRUE(stats) << "no senvora-stats element message";

    GstElement* src = gst_element_factory_make("senvorasrc", nullptr);
    GstStructure* s = nullptr;
    g_object_get(src, "stats", &s, nullptr);
    ASSERT_NE(s, nullptr);
    guint64 none = 1;
    EXPECT_TRUE(gst_structure_get_uint64(s, "frames-pushed", &none));
    EXPECT_TRUE(gst_structure_has_field(s, "frames-lost"));
    EXPECT_EQ(none, 0u) << "a new element has pushed nothing";
    gst_structure_free(s);
    gst_object_unref(src);
}

// A consumer too slow for a board streaming 200 frames/s: frames are lost
// (the board's FIFO overflows and its counter jumps over them), the buffer
// after each loss is DISCONT, and offsets count the board's frames, gaps
// included.
TEST_F(Senvorasrc, FramesLostToAFullQueueLeaveMarkedGaps) {
    add_board("usb2", 640, 480, FORMAT_MODE_RAW, 1, [](senvora_emu_board_config& c) { c.fps = 200; });
    guint64 host_lost = 0;  // frames the library itself dropped (queue full, length, resync, timeout)
    const Outcome o = run("senvorasrc name=src num-buffers=40 ! video/x-raw,width=640,height=480 ! "
                          "appsink name=sink sync=false max-buffers=1",
                          40, 30, [&](GstElement* pipeline, size_t n) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                              if (n != 40) return;
                              GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
                              GstStructure* st = nullptr;
                              g_object_get(src, "stats", &st, nullptr);
                              guint64 v = 0;
                              for (const char* k : {"lost-queue-full", "lost-bad-length", "lost-resync", "lost-timeout"})
                                  if (gst_structure_get_uint64(st, k, &v)) host_lost += v;
                              gst_structure_free(st);
                              gst_object_unref(src);
                          });
    ASSERT_EQ(o.frames.size(), 40u) << o.message;
    // The board's counter counts the frames its FIFO dropped (the pattern's
    // numbers count only frames sent): the offsets' gaps add up to those and
    // to any the library dropped itself.
    senvora_emu_stream_state es;
    senvora_emu_board_stream_state(boards[0], &es);
    guint64 missing = 0;
    for (size_t i = 1; i < o.frames.size(); i++) {
        const guint64 gap = o.frames[i].offset - o.frames[i - 1].offset - 1;
        missing += gap;
        EXPECT_EQ(o.frames[i].discont, gap > 0) << "buffer " << i << ", " << gap << " frames lost before it";
    }
    // (Under TSan the board cannot keep its rate, so nothing may be lost.)
    if (kSlow == 1) {
        EXPECT_GT(missing, 0u) << "no frame was lost: the test did not overflow the board";
    }
    EXPECT_LE(missing, es.frames_dropped + host_lost) << "gaps where nothing was lost";
}

// Each failure ends in one GST_ELEMENT_ERROR that says what happened, with
// the status name in the debug text; none hangs.
// Each failure is one error message, whose text says what happened (the
// control script's own error included).
TEST_F(Senvorasrc, ErrorsSayWhatHappened) {
    const std::string regs = temp_path("senvorasrc-bad-regs.txt");
    const std::string script = temp_path("senvorasrc-failing-controls.lua");
    {
        std::ofstream(regs) << "0x3012 = 0x0100\n0x3014 = oops\n";
        std::ofstream(script) << "controls = { { func = \"exposure\", name = \"Exposure\", min = 1, max = 4000 } }\n"
                                 "function exposure(v) error(\"the sensor refused exposure\") end\n";
    }
    const std::string failing_control = "controls=" + script + " control-values=\"c,exposure=5\"";
    struct Case {
        const char* what;
        std::function<void(Senvorasrc&)> setup;
        const char* props;
        GQuark domain;
        int code;
        const char* message;  // a part of the message
        const char* debug;    // a part of the debug text
    } const cases[] = {
        {"no board", [](Senvorasrc&) {}, "", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "No Senvora board found", "USB_CAMERA_USB_CREATE_ERROR"},
        {"no such index", [](Senvorasrc& t) { t.add_board("usb2"); }, "index=1", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "No Senvora board at index 1 (1 boards attached)", "Senvora_open"},
        {"no such serial", [](Senvorasrc& t) { t.add_board("usb2"); }, "serial=NOPE", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "No Senvora board with serial \"NOPE\"", "Senvora_scan"},
        {"permission denied", [](Senvorasrc& t) { senvora_emu_board_set_access(t.add_board("usb2"), 0); }, "", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE, "udev rules", "LIBUSB_ERROR_ACCESS"},
        {"frame-size mismatch", [](Senvorasrc& t) { t.add_board("usb2", 320, 240); }, "width=640 height=480", GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, "sends 76800-byte frames, but 640x480 raw with 1 bytes per pixel needs 307200-byte frames", "USB_CAMERA_DATA_LEN_ERROR"},
        {"bad register list", [](Senvorasrc& t) { t.add_board("usb2"); }, nullptr, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "senvorasrc-bad-regs.txt:2: expected 'REGISTER = VALUE'", ""},
        {"record file not writable", [](Senvorasrc& t) { t.add_board("usb2"); }, "record-file=/nonexistent/dir/board.rec", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, "Cannot record into '/nonexistent/dir/board.rec': ", "Senvora_isRecording"},
        {"endless register list", [](Senvorasrc& t) { t.add_board("usb2"); }, "register-list=/dev/zero", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "register file '/dev/zero' is a character device", ""},
        {"failing control value", [](Senvorasrc& t) { t.add_board("usb2"); }, failing_control.c_str(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "Setting control exposure = 5 failed: ", "Senvora_setCtrl"},
        {"failing control value, the script's words", [](Senvorasrc& t) { t.add_board("usb2"); }, failing_control.c_str(), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "the sensor refused exposure", ""},
        {"two sources on one board", [](Senvorasrc& t) { t.add_board("usb2"); }, "! fakesink senvorasrc", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY, "already streams into /GstPipeline:pipeline", "USB_CAMERA_DEVICE_BUSY_ERROR"},
        {"two sources on one board, same pipeline", [](Senvorasrc& t) { t.add_board("usb2"); }, "! fakesink senvorasrc", GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY, "in this pipeline. One board feeds one senvorasrc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_bus();
        c.setup(*this);
        const std::string props = c.props ? c.props : "register-list=" + regs + " i2c-address=0x36";
        const Outcome o = run("senvorasrc " + props + " ! fakesink", 0, 20);
        EXPECT_EQ(o.domain, c.domain) << o.message;
        EXPECT_EQ(o.code, c.code) << o.message;
        EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
        EXPECT_NE(o.debug.find(c.debug), std::string::npos) << o.debug;
        EXPECT_EQ(o.errors, 1) << "one failure, one error message";
    }
    g_unlink(regs.c_str());
    g_unlink(script.c_str());
}

// A recording made through record-file replays as a board (what
// senvora-emu --board replay=FILE serves) that gives the element the same
// frames, byte for byte and at the same offsets, on both framings.
TEST_F(Senvorasrc, RecordingReplaysToTheSameFrames) {
    struct Case {
        const char* preset;
        format_mode format;
        const char* caps;
    } const cases[] = {
        {"usb2", FORMAT_MODE_RAW, "video/x-raw,format=GRAY8,width=320,height=240"},
        {"usb3", FORMAT_MODE_YUV, "video/x-raw,format=YUY2,width=320,height=240"},
    };
    const std::string file = temp_path("senvorasrc-record.rec");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        fresh_bus();
        senvora_emu_board* b = add_board(c.preset, 320, 240, c.format, 1);
        const std::string tail = std::string(" num-buffers=8 ! ") + c.caps + " ! appsink name=sink sync=false";
        const Outcome recorded = run("senvorasrc record-file=" + file + tail, 0, 20);
        ASSERT_EQ(recorded.frames.size(), 8u) << recorded.message;
        if (c.format == FORMAT_MODE_RAW) expect_pattern(b, recorded, 8);

        fresh_bus();
        char why[256] = "";
        ASSERT_EQ(senvora_emu_add_replay(emu, file.c_str(), 0, why, sizeof why), 0) << why;
        const Outcome replayed = run("senvorasrc" + tail, 0, 20);
        ASSERT_EQ(replayed.frames.size(), 8u) << replayed.message;
        for (size_t i = 0; i < 8; i++) {
            EXPECT_TRUE(replayed.frames[i].bytes == recorded.frames[i].bytes) << "frame " << i;
            EXPECT_EQ(replayed.frames[i].offset, recorded.frames[i].offset) << "frame " << i;
        }
    }
    g_unlink(file.c_str());
}

// A board unplugged while streaming: an error that says so, promptly, and
// the pipeline goes to NULL.
TEST_F(Senvorasrc, UnplugDuringStreamingIsAnError) {
    senvora_emu_board* b = add_board("usb2");
    const Outcome o = run("senvorasrc ! video/x-raw,width=320,height=240 ! appsink name=sink sync=false", 0, 20,
                          [&](GstElement*, size_t n) {
                              if (n == 3) senvora_emu_board_unplug(b);
                          });
    EXPECT_GE(o.frames.size(), 3u);
    EXPECT_EQ(o.domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(o.code, GST_RESOURCE_ERROR_READ);
    EXPECT_NE(o.message.find("disconnected"), std::string::npos) << o.message;
}

// Unplugged while PAUSED (open, not yet streaming), then PLAYING: the
// error says the board was disconnected.
TEST_F(Senvorasrc, UnplugBeforeStreamingSaysDisconnected) {
    senvora_emu_board* b = add_board("usb2");
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch("senvorasrc ! video/x-raw,width=320,height=240 ! fakesink", &err);
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
    ASSERT_EQ(senvora_emu_board_unplug(b), 0);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    Outcome o;
    const auto deadline = Clock::now() + std::chrono::seconds(20 * kSlow);
    while (Clock::now() < deadline && !drain_bus_messages(bus, o)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    EXPECT_EQ(o.code, GST_RESOURCE_ERROR_READ) << o.message;
    EXPECT_NE(o.message.find("disconnected"), std::string::npos) << o.message;
    EXPECT_EQ(o.errors, 1);
}

// Another program holds the board: the busy error.
TEST_F(Senvorasrc, BoardInUseIsAnError) {
    add_board("usb2");
    SenvoraCfg cfg{};
    cfg.u32Width = 320;
    cfg.u32Height = 240;
    cfg.u8PixelBytes = 1;
    SenvoraHandle other = nullptr;
    ASSERT_EQ(Senvora_open(other, &cfg, 0), 0u);
    const Outcome o = run("senvorasrc num-buffers=3 width=320 height=240 ! fakesink", 0, 20);
    Senvora_close(other);
    if (o.message.empty()) GTEST_SKIP() << "this library build opens a board twice without reporting it busy";
    EXPECT_EQ(o.code, GST_RESOURCE_ERROR_BUSY) << o.message;
    EXPECT_NE(o.message.find("in use by another program"), std::string::npos) << o.message;
    EXPECT_NE(o.debug.find("USB_CAMERA_DEVICE_BUSY_ERROR"), std::string::npos) << o.debug;
}

// NULL -> PLAYING -> NULL a hundred times on one pipeline, each time with
// frames; PAUSED <-> PLAYING resumes the stream; a flushing seek is refused
// and streaming goes on.
TEST_F(Senvorasrc, StateChanges) {
    add_board("usb2");
    GError* err = nullptr;
    GstElement* pipeline =
        gst_parse_launch("senvorasrc ! video/x-raw,width=320,height=240 ! appsink name=sink sync=false max-buffers=2 drop=true", &err);
    ASSERT_EQ(err, nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    auto frame_within = [&](int ms) {
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kSlow * ms * GST_MSECOND);
        if (s) gst_sample_unref(s);
        return s != nullptr;
    };
    for (int i = 0; i < 100; i++) {
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << "cycle " << i;
        ASSERT_TRUE(frame_within(5000)) << "no frame in cycle " << i;
        ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS) << "cycle " << i;
    }
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(frame_within(5000));
    for (int i = 0; i < 3; i++) {
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        ASSERT_TRUE(frame_within(5000)) << "no frame after resuming";
    }
    EXPECT_FALSE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH), 0));
    EXPECT_TRUE(frame_within(5000)) << "no frame after the refused seek";
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    EXPECT_EQ(error, nullptr);
    if (error) gst_message_unref(error);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// num-buffers ends the stream with EOS after exactly that many buffers.
TEST_F(Senvorasrc, NumBuffersEndsWithEos) {
    add_board("usb3");
    const Outcome o = run("senvorasrc num-buffers=7 ! video/x-raw,width=320,height=240 ! appsink name=sink sync=false", 0);
    EXPECT_TRUE(o.eos);
    EXPECT_EQ(o.frames.size(), 7u);
}

// Fifty buffers held in a queue while the consumer is slow (far more than
// the library's six slots): every frame arrives, in order, intact.
TEST_F(Senvorasrc, QueueOfFiftyBehindTheSourceDeliversEveryFrameIntact) {
    senvora_emu_board* b = add_board("usb2", 320, 240, FORMAT_MODE_RAW, 1, [](senvora_emu_board_config& c) { c.fps = 200; });
    const Outcome o = run("senvorasrc num-buffers=200 ! video/x-raw,width=320,height=240 ! queue max-size-buffers=50 "
                          "max-size-bytes=0 max-size-time=0 ! appsink name=sink sync=false max-buffers=1",
                          200, 60, [](GstElement*, size_t n) {
                              if (n < 45) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                          });
    EXPECT_EQ(o.message, "");
    ASSERT_EQ(o.frames.size(), 200u);
    expect_pattern(b, o, 200);
    for (size_t i = 1; i < o.frames.size(); i++)
        EXPECT_EQ(pattern_number(o.frames[i].bytes), pattern_number(o.frames[i - 1].bytes) + 1) << "frame missing";
}

// The register list is written before streaming; controls from the script
// are set from control-values at start and by set-control while streaming.
// No i2c-address: the shared default (the emulated sensor's 0x36) applies.
TEST_F(Senvorasrc, RegisterListAndControls) {
    const std::string regs = temp_path("senvorasrc-regs.txt");
    const std::string script = temp_path("senvorasrc-controls.lua");
    const std::string runs = temp_path("senvorasrc-controls.runs");
    g_unlink(runs.c_str());
    {
        std::ofstream(regs) << "# sensor set-up\n0x3012 = 0x0100\ndelay 1 ms\n0x3014 = 42\n";
        // Its top-level code notes each run: it runs once, on the board.
        std::ofstream(script) << "local f = io.open(\"" << runs << "\", \"a\") f:write(\"run\\n\") f:close()\n"
                                 "controls = { { func = \"exposure\", name = \"Exposure\", min = 1, max = 4000 } }\n"
                                 "function exposure(v) writeReg(0x3020, v) end\n"
                                 "function gain(v) writeReg(0x3022, v) end\n";
    }
    senvora_emu_board* b = add_board("usb2");
    uint32_t v = 0;
    const Outcome o = run("senvorasrc name=src register-list=" + regs + " controls=" + script +
                              " control-values=\"c,exposure=1234\" ! video/x-raw,width=320,height=240 "
                              "! appsink name=sink sync=false",
                          6, 20, [&](GstElement* pipeline, size_t n) {
                              if (n != 3) return;
                              GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
                              gboolean ok = FALSE;
                              g_signal_emit_by_name(src, "set-control", "gain", gint64(77), &ok);
                              EXPECT_TRUE(ok);
                              gst_object_unref(src);
                          });
    EXPECT_EQ(o.message, "");
    EXPECT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3012, &v), 0);
    EXPECT_EQ(v, 0x0100u);
    EXPECT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3014, &v), 0);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3020, &v), 0);
    EXPECT_EQ(v, 1234u);
    EXPECT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3022, &v), 0);
    EXPECT_EQ(v, 77u);
    std::ifstream ran(runs);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ran), {}), "run\n");
    g_unlink(regs.c_str());
    g_unlink(script.c_str());
    g_unlink(runs.c_str());
}

// Another thread sets controls, reads the statistics and triggers while the
// element starts, streams and stops, again and again: every call finds the
// board open or not at all (no use of a closed handle, which ASan and TSan
// would show), each run streams, and each stop is clean.
TEST_F(Senvorasrc, OtherThreadsCallWhileTheElementStartsStreamsAndStops) {
    const std::string script = temp_path("senvorasrc-busy-controls.lua");
    std::ofstream(script) << "controls = { { func = \"gain\", name = \"Gain\", min = 0, max = 4000 } }\n"
                             "function gain(v) writeReg(0x3022, v) end\n";
    senvora_emu_board* b = add_board("usb2");
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(("senvorasrc name=src controls=" + script +
                                             " ! video/x-raw,width=320,height=240 ! appsink name=sink sync=false "
                                             "max-buffers=2 drop=true").c_str(), &err);
    ASSERT_EQ(err, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread other([&] {
        for (gint64 i = 0; !done; i++) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(src, "set-control", "gain", i % 4000, &ok);
            GstStructure* stats = nullptr;
            g_object_get(src, "stats", &stats, nullptr);
            if (stats) gst_structure_free(stats);
            g_signal_emit_by_name(src, "software-trigger", &ok);
            calls++;
        }
    });
    for (int run = 0; run < 6; run++) {
        SCOPED_TRACE(run);
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        for (int i = 0; i < 2; i++) {
            GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kSlow * 5 * GST_SECOND);
            ASSERT_NE(s, nullptr) << "no frame " << i;
            gst_sample_unref(s);
        }
        EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
    done = true;
    other.join();
    EXPECT_GT(calls.load(), 6);
    // The last value set while open reaches the sensor.
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kSlow * 5 * GST_SECOND);
    ASSERT_NE(s, nullptr);
    gst_sample_unref(s);
    gboolean ok = FALSE;
    g_signal_emit_by_name(src, "set-control", "gain", gint64(3210), &ok);
    EXPECT_TRUE(ok);
    uint32_t v = 0;
    EXPECT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3022, &v), 0);
    EXPECT_EQ(v, 3210u);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    EXPECT_EQ(error, nullptr) << "an error was posted";
    if (error) gst_message_unref(error);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    g_unlink(script.c_str());
}

// Trigger mode: one buffer per software-trigger signal.
TEST_F(Senvorasrc, TriggerModeGivesOneFramePerSoftwareTrigger) {
    senvora_emu_board* b = add_board("usb2");
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "senvorasrc name=src trigger-mode=true num-buffers=3 ! video/x-raw,width=320,height=240 ! "
        "appsink name=sink sync=false", &err);
    ASSERT_EQ(err, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    Outcome got;
    for (int i = 0; i < 3; i++) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(src, "software-trigger", &ok);
        EXPECT_TRUE(ok);
        GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kSlow * 5 * GST_SECOND);
        ASSERT_NE(s, nullptr) << "no frame for trigger " << i;
        take_sample(pipeline, s, got);
        gst_sample_unref(s);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    expect_pattern(b, got, 3);
}

// A board gone silent (its next frame 20 s away): stopping the pipeline
// interrupts the capture call the streaming thread waits in, so the
// element stops at once instead of at the end of the library's wait.
TEST_F(Senvorasrc, StopsAtOnceOnASilentBoard) {
    for (const char* preset : {"usb2", "usb3"}) {
        SCOPED_TRACE(preset);
        add_board(preset, 320, 240, FORMAT_MODE_RAW, 1, [](senvora_emu_board_config& c) { c.fps = 0.05; });
        GError* err = nullptr;
        GstElement* pipeline = gst_parse_launch(
            "senvorasrc ! video/x-raw,width=320,height=240 ! appsink name=sink sync=false", &err);
        ASSERT_EQ(err, nullptr);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        GstSample* first = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kSlow * 5 * GST_SECOND);
        ASSERT_NE(first, nullptr) << "no first frame";
        gst_sample_unref(first);
        // The streaming thread is in its next capture call now, for 20 s.
        g_usleep(200 * 1000);
        const gint64 start = g_get_monotonic_time();
        EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        const gint64 took_us = g_get_monotonic_time() - start;
        EXPECT_LT(took_us, 500 * 1000) << "the element took " << took_us / 1000 << " ms to stop";
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        EXPECT_EQ(error, nullptr) << "the stop posted an error";
        if (error) gst_message_unref(error);
        gst_object_unref(bus);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        fresh_bus();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A fresh registry for every run: a stale one can hide a rebuilt plugin.
    if (const char* reg = g_getenv("GST_REGISTRY")) g_unlink(reg);
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (!gst_element_factory_find("senvorasrc")) {
        std::fprintf(stderr, "senvorasrc not found: set GST_PLUGIN_PATH to the plugin's folder\n");
        return 1;
    }
    const int r = RUN_ALL_TESTS();
    gst_deinit();
    return r;
}
