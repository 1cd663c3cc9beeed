// senvorasrc's streaming thread; see src_stream.h.
//
// Zero copies. A buffer's memory wraps the frame's slot memory, retained
// with Senvora_retainImageData and released when GStreamer frees the memory
// (on whatever thread drops it last); the slot goes back to the queue at
// once. The library never writes memory that is still retained: the slot is
// refilled into other memory, so a frame held downstream keeps its bytes.
//
// Time. A frame's time stamp (host or board time, UTC) is mapped onto the
// pipeline clock by the offset between the clock and the system's real-time
// clock when the frame is taken, and then to running time, so that several
// boards in one pipeline line up.
#include "src_stream.h"

#include <gst/video/video.h>

#include <chrono>
#include <string>

#include "board_access.h"
#include "caps_map.h"
#include "plugin.h"

#define GST_CAT_DEFAULT senvora_debug

namespace senvora_gst {

namespace {

// Consecutive frames dropped for their length, with none accepted since
// the stream started, after which the configuration is taken to be wrong.
constexpr int kLengthMismatchFrames = 5;
// One wait of trigger mode for a frame, so that a flush is seen promptly.
constexpr int kTriggerSliceMs = 250;

}  // namespace

GstStructure* stats_structure(const SenvoraStreamStats& s, guint64 pushed, double measured_rate) {
    return gst_structure_new("senvora-stats",
        "frames-delivered", G_TYPE_UINT64, s.u64FramesDelivered,
        "frames-lost", G_TYPE_UINT64, s.u64FramesLost,
        "lost-counter-gap", G_TYPE_UINT64, s.u64LostCounterGap,
        "lost-queue-full", G_TYPE_UINT64, s.u64LostQueueFull,
        "lost-bad-length", G_TYPE_UINT64, s.u64LostBadLength,
        "lost-resync", G_TYPE_UINT64, s.u64LostResync,
        "lost-timeout", G_TYPE_UINT64, s.u64LostTimeout,
        "resyncs", G_TYPE_UINT64, s.u64Resyncs,
        "restarts", G_TYPE_UINT64, s.u64Restarts,
        "bytes-received", G_TYPE_UINT64, s.u64BytesReceived,
        "bytes-delivered", G_TYPE_UINT64, s.u64BytesDelivered,
        "frames-empty", G_TYPE_UINT64, s.u64FramesEmpty,
        "frames-pushed", G_TYPE_UINT64, pushed,
        "framerate-measured", G_TYPE_DOUBLE, measured_rate,
        nullptr);
}

// The library's counters of an open camera (any thread).
SenvoraStreamStats read_stats(SenvoraHandle h) {
    SenvoraStreamStats s{};
    s.u32Size = sizeof s;
    if (Senvora_getStreamStats(h, &s) != USB_CAMERA_NO_ERROR) s = SenvoraStreamStats{};
    return s;
}

// Gives a frame's slot memory back when GStreamer frees the buffer's memory.
static void release_frame(gpointer data) { Senvora_releaseImageData(static_cast<const Uint8*>(data)); }


// Posts the streaming error of capture status r.
static GstFlowReturn capture_error(GstSenvoraSrc* src, Uint32 r) {
    const std::string debug = "Senvora_captureImage: " + status_name(r);
    if (r == USB_CAMERA_DEVICE_GONE_ERROR || r == USB_CAMERA_USB_TASK_ERROR) {
        GST_ELEMENT_ERROR(src, RESOURCE, READ,
                          ("The Senvora board was disconnected (or stopped answering) while streaming. Plug it "
                           "in again and restart the pipeline."),
                          ("%s", debug.c_str()));
    } else {
        GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Streaming from the Senvora board failed."), ("%s", debug.c_str()));
    }
    return GST_FLOW_ERROR;
}

// PTS of a frame stamped `stamp` (100 ns units, host time since 1970 or
// board time since 1601; 0 for none): its moment on the pipeline clock,
// minus the base time, never after now and never before the previous
// buffer. NONE without a clock.
static GstClockTime frame_pts(GstSenvoraSrc* src, State& st, guint64 stamp) {
    GstClock* clock = gst_element_get_clock(GST_ELEMENT(src));
    if (!clock) return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    const gint64 realNow = g_get_real_time() * 1000;  // ns since 1970
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(src));
    GstClockTime at = now;
    if (stamp) {
        SenvoraOutData stamped{};
        stamped.u64Time = stamp;
        const gint64 age = realNow - gint64(Senvora_frameTimeNs(&stamped));
        GST_LOG_OBJECT(src, "frame stamped %" G_GINT64_FORMAT " us ago", age / 1000);
        if (age > 0 && GstClockTime(age) < now) at = now - GstClockTime(age);
    }
    GstClockTime pts = at > base ? at - base : 0;
    if (GST_CLOCK_TIME_IS_VALID(st.last_pts) && pts <= st.last_pts) pts = st.last_pts + 1;
    st.last_pts = pts;
    return pts;
}

// Posts the statistics as an element message every stats-interval.
static void maybe_post_stats(GstSenvoraSrc* src, State& st) {
    const guint interval = st.stats_interval_ms;
    const auto t = std::chrono::steady_clock::now();
    if (interval == 0 || t - st.last_stats_at < std::chrono::milliseconds(interval)) return;
    st.last_stats_at = t;
    GstStructure* s = stats_structure(read_stats(st.handle), st.pushed, st.measured_rate);
    gst_element_post_message(GST_ELEMENT(src), gst_message_new_element(GST_OBJECT(src), s));
}

// Reads the statistics after a capture step into the loss account.
// Streaming thread (the only one that pumps capture, so the counters stand
// still between steps).
static void account_step(State& st) {
    SenvoraStreamStats s{};
    s.u32Size = sizeof s;
    if (Senvora_getStreamStats(st.handle, &s) == USB_CAMERA_NO_ERROR)
        st.losses.step(s.u64FramesDelivered, s.u64FramesLost);
}

// Wraps the queued frame f (retained) into a buffer, releases its slot.
static GstBuffer* wrap_frame(GstSenvoraSrc* src, State& st, const SenvoraOutData* f) {
    const Uint32 size = f->stImagePara.u32Size;
    Uint8* data = f->pu8ImageData;
    const guint64 stamp = f->u64Time;
    Senvora_retainImageData(data);
    Senvora_del(st.handle);
    GstBuffer* buf = gst_buffer_new();
    gst_buffer_append_memory(buf, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, data, size, 0, size, data,
                                                         release_frame));
    // Rows are packed; GStreamer's default strides round rows to 4 bytes.
    const SenvoraCfg& cfg = st.cfg;
    const SenvoraFrameLayout l = frame_layout(cfg);
    if (l.u32Planes == 1 && l.u32Stride % 4 != 0) {
        const GstVideoFormat vf = l.u32PixelBytes == 1 ? GST_VIDEO_FORMAT_GRAY8
                                  : cfg.emImageFmtMode == FORMAT_MODE_YUV ? GST_VIDEO_FORMAT_YUY2
                                  : cfg.emImageFmtMode == FORMAT_MODE_RGB ? GST_VIDEO_FORMAT_RGB16
                                                                          : GST_VIDEO_FORMAT_GRAY16_LE;
        gsize offset[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {gint(l.u32Stride)};
        gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, vf, l.u32Width, l.u32Height, 1, offset,
                                       strides);
    }
    const LossAccount::Placed placed = st.losses.place_frame();
    if (placed.lost_before) st.discont = true;
    GST_BUFFER_OFFSET(buf) = placed.offset;
    GST_BUFFER_OFFSET_END(buf) = placed.offset + 1;

    // The measured stamp, or with a fixed rate and rate-timestamps the
    // regular one; the measurement takes the measured stamp (the clock's
    // time without a clock).
    GstClockTime pts = frame_pts(src, st, stamp);
    st.rate.note(GST_BUFFER_OFFSET(buf), GST_CLOCK_TIME_IS_VALID(pts) ? pts : GstClockTime(g_get_monotonic_time()) * 1000);
    if (st.rate_timestamps) pts = st.rate.regular(GST_BUFFER_OFFSET(buf), pts);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = st.rate.interval();

    if (st.discont) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
    st.discont = false;
    st.pushed++;
    st.measured_rate = st.rate.measured();
    return buf;
}

// Whether the frames dropped for their length show a configuration that
// does not match the board; posts the error then.
static bool length_mismatch(GstSenvoraSrc* src, State& st) {
    if (st.any_frame || ++st.length_errors < kLengthMismatchFrames) return false;
    const SenvoraCfg& c = st.cfg;
    const long long got = last_received_length();
    const std::string seen = got >= 0 ? std::to_string(got) + "-byte frames" : "frames of another size";
    GST_ELEMENT_ERROR(src, STREAM, FORMAT,
                      ("The board sends %s, but %ux%u %s with %u bytes per pixel needs %" G_GUINT64_FORMAT
                       "-byte frames. Configure the size and format the sensor's registers set up.",
                       seen.c_str(), c.u32Width, c.u32Height, format_nick(c.emImageFmtMode),
                       c.u8PixelBytes, frame_bytes(c)),
                      ("Senvora_captureImage: %s %d times in a row",
                       status_name(USB_CAMERA_DATA_LEN_ERROR).c_str(), st.length_errors));
    return true;
}

// See src_stream.h: begins the stream when it has not begun, then pumps
// capture until a frame is queued, the element flushes or an error ends it.
GstFlowReturn src_create(GstPushSrc* push, GstBuffer** out) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(push);
    State& st = state(src);
    SenvoraHandle h = st.handle;
    if (!h) return GST_FLOW_FLUSHING;
    {
        std::lock_guard<std::mutex> lock(st.settings_lock);
        st.trigger_mode = st.settings.trigger_mode;
        st.timeout_ms = st.settings.timeout_ms;
        st.stats_interval_ms = st.settings.stats_interval_ms;
        st.rate_timestamps = st.settings.rate_timestamps;
    }
    const bool trigger = st.trigger_mode;
    const guint timeout = st.timeout_ms;
    if (!trigger && !st.capturing) {
        const Uint32 r = Senvora_beginCaptureImage(h);
        if (r != USB_CAMERA_NO_ERROR) {
            bool attached = false;
            for (const BoardEntry& e : list_boards(false)) attached |= place_of(e) == st.place;
            if (r == USB_CAMERA_DEVICE_GONE_ERROR || !attached) {
                GST_ELEMENT_ERROR(src, RESOURCE, READ,
                                  ("The Senvora board was disconnected before streaming started. Plug it in "
                                   "again and restart the pipeline."),
                                  ("Senvora_beginCaptureImage: %s", status_name(r).c_str()));
            } else {
                GST_ELEMENT_ERROR(src, RESOURCE, READ,
                                  ("Starting the stream from the Senvora board failed. Replug the board and "
                                   "restart the pipeline."),
                                  ("Senvora_beginCaptureImage: %s", status_name(r).c_str()));
            }
            return GST_FLOW_ERROR;
        }
        st.capturing = true;
        // The statistics count afresh from here.
        st.losses.restart();
        st.last_frame_at = std::chrono::steady_clock::now();
    }
    if (st.resync.exchange(false)) {
        // Back from PAUSED: what waited in the queue is stale (and lost).
        st.losses.flush(Senvora_availableImage(h));
        st.rate.rebase();
        Senvora_flush(h);
        st.discont = true;
        st.last_frame_at = std::chrono::steady_clock::now();
    }
    int stopped = 0;
    for (;;) {
        if (st.flushing) return GST_FLOW_FLUSHING;
        const SenvoraOutData* f = nullptr;
        Uint32 r;
        if (trigger) {
            // Each call empties the queue first: its own frame carries
            // every loss so far.
            r = Senvora_getSingleFrame(h, f, kTriggerSliceMs);
            account_step(st);
            if (f && r == USB_CAMERA_NO_ERROR) st.losses.single_frame();
            if (r == USB_CAMERA_USB_TIMEOUT_ERROR || r == USB_CAMERA_READ_EMPTY_ERROR) r = 0;
            if (r == USB_CAMERA_NO_ERROR && !f) r = 0;
        } else if (Senvora_readImage(h, f) == USB_CAMERA_NO_ERROR) {
            r = USB_CAMERA_NO_ERROR;
        } else {
            f = nullptr;
            r = Senvora_captureImage(h);
            account_step(st);
        }
        if (f) {
            if (f->stImagePara.emImageFmtMode == FORMAT_MODE_STATS || f->stImagePara.u32Size == 0) {
                // Statistics frames are no images; an empty JPEG frame is a lost one.
                st.losses.skip_frame(f->stImagePara.emImageFmtMode != FORMAT_MODE_STATS);
                Senvora_del(h);
                continue;
            }
            st.any_frame = true;
            st.length_errors = 0;
            st.last_frame_at = std::chrono::steady_clock::now();
            *out = wrap_frame(src, st, f);
            maybe_post_stats(src, st);
            return GST_FLOW_OK;
        }
        switch (r) {
        case USB_CAMERA_NO_ERROR:
            // Capture stopped while waiting; the next call says why.
            if (!trigger && ++stopped > 2) return capture_error(src, USB_CAMERA_USB_TASK_ERROR);
            break;
        case USB_CAMERA_DATA_LEN_ERROR:
            st.discont = true;
            if (length_mismatch(src, st)) return GST_FLOW_ERROR;
            break;
        case USB_CAMERA_FRAME_INDEX_ERROR:
        case USB_CAMERA_DATA_LACK_ERROR:
        case USB_CAMERA_DATA_OVERFLOW_ERROR:
            st.discont = true;
            break;
        case USB_CAMERA_USB_TIMEOUT_ERROR:
        case USB_CAMERA_INTERRUPTED:         // by unlock: the loop's top sees the flag
        case USB_CAMERA_CAPTURE_BUSY_ERROR:  // a set-up call held the camera: call again
            break;
        default:
            if (!Senvora_isCaptureStatus(r)) {
                stopped = 0;
                break;  // frames were queued
            }
            return capture_error(src, r);
        }
        if (timeout && std::chrono::steady_clock::now() - st.last_frame_at > std::chrono::milliseconds(timeout)) {
            GST_ELEMENT_ERROR(src, RESOURCE, READ,
                              ("No frame came from the Senvora board for %u ms. Check the sensor's register list "
                               "and, in trigger mode, the trigger.", timeout),
                              ("last capture status %s", status_name(r).c_str()));
            return GST_FLOW_ERROR;
        }
    }
}

}  // namespace senvora_gst
