// senvorasrc: a live push source of frames from one Senvora camera board.
//
// Threads. The streaming thread (create) pumps the library's capture and
// reads the queue; the application thread sets properties and emits the
// action signals. The element's mutex guards the settings and every library
// call made outside the streaming thread (controls, trigger, statistics), and
// the handle's lifetime: start and stop run while no create is in flight
// (GstBaseSrc stops its task first).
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
#include "senvorasrc.h"

#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "board_access.h"
#include "board_holders.h"
#include "caps_map.h"
#include "frame_rate.h"
#include "numbers.h"
#include "plugin.h"
#include "register_list.h"

#define GST_CAT_DEFAULT senvora_debug

namespace {

using senvora_gst::CapsConstraints;

// Consecutive frames dropped for their length, with none accepted since
// the stream started, after which the configuration is taken to be wrong.
constexpr int kLengthMismatchFrames = 5;
// One wait of trigger mode for a frame, so that a flush is seen promptly.
constexpr int kTriggerSliceMs = 250;
// What a live source adds to the pipeline's latency: a frame is stamped
// when its first bytes arrive and pushed once it is complete.
constexpr GstClockTime kLatency = 33 * GST_MSECOND;

const char* const kBayerNames[] = {"grbg", "rggb", "bggr", "gbrg"};

// The configuration nothing asked otherwise of: the capture tool's, the
// viewer's and the language layers' (size, format, pixel bytes, the
// sensor's I2C address and register widths).
const SenvoraCfg& defaults() {
    static const SenvoraCfg c = [] {
        SenvoraCfg d{};
        tool::setImageDefaults(d);
        return d;
    }();
    return c;
}

// The bayer-pattern value of the shared default colour filter order.
int default_bayer() {
    for (int i = 0; i < int(G_N_ELEMENTS(kBayerNames)); i++)
        if (std::strcmp(kBayerNames[i], tool::kDefaultBayerOrder) == 0) return i;
    return 0;
}

enum {
    PROP_0,
    PROP_SERIAL,
    PROP_INDEX,
    PROP_WIDTH,
    PROP_HEIGHT,
    PROP_FORMAT,
    PROP_PIXEL_BYTES,
    PROP_PIXEL_BITS,
    PROP_I2C_ADDRESS,
    PROP_I2C_MODE,
    PROP_TRANSFER_LEVEL,
    PROP_BAYER_PATTERN,
    PROP_REGISTER_LIST,
    PROP_CONTROLS,
    PROP_CONTROL_VALUES,
    PROP_TRIGGER_MODE,
    PROP_TIMEOUT,
    PROP_STATS,
    PROP_STATS_INTERVAL,
    PROP_FRAMERATE,
    PROP_RATE_TIMESTAMPS,
    PROP_SHARE_USB_CONTEXT,
};

struct StructureDeleter {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;

// The properties.
struct Settings {
    std::string serial;
    int index = 0;
    guint width = 0;
    guint height = 0;
    int format = -1;  // a format_mode, -1: negotiated
    guint pixel_bytes = 0;
    guint pixel_bits = 0;
    guint i2c_address = defaults().u32I2cAddr;
    int i2c_mode = defaults().emI2cMode;
    guint transfer_level = 0;
    int bayer = default_bayer();
    std::string register_list;
    std::string controls;
    StructurePtr control_values;
    bool trigger_mode = false;
    guint timeout_ms = 0;
    guint stats_interval_ms = 1000;
    gint rate_num = 0;  // 0: variable, or what downstream asks
    gint rate_den = 1;
    bool rate_timestamps = false;
    bool share_usb_context = false;  // open on libusb's default context instead of one of its own

    CapsConstraints constraints() const {
        CapsConstraints c;
        c.format = format;
        c.pixel_bytes = pixel_bytes;
        c.width = width;
        c.height = height;
        c.bayer = kBayerNames[bayer];
        c.rate_num = rate_num;
        c.rate_den = rate_den;
        return c;
    }
};

// Everything an element owns besides its GObject parts.
struct State {
    // Settings, handle, control and trigger calls. Recursive: errors are
    // posted with it held, and a bus sync handler may read properties.
    std::recursive_mutex mutex;
    Settings settings;
    SenvoraHandle handle = nullptr;
    SenvoraCfg cfg{};
    std::vector<Control> control_records;  // registered with the library: must outlive the handle
    std::string script;
    std::string place;  // where the open board sits on the bus ("bus:address")
    SenvoraStreamStats last_stats{};
    double measured_rate = 0;  // frames per second, copied from rate

    // Streaming thread only.
    bool capturing = false;
    bool discont = true;
    bool any_frame = false;
    int length_errors = 0;
    guint64 pushed = 0;
    // Losses placed in the stream: the statistics are read after every
    // capture step, and each frame that step delivered is queued here with
    // the frames lost before it (all of the step's losses go before its
    // first frame), so that a buffer's offset and DISCONT follow the
    // board's frames even when the library's queue holds several.
    senvora_gst::FrameRate rate;  // the negotiated rate, the measured one
    std::deque<guint64> lost_before;
    guint64 pending_lost = 0;
    guint64 seen_delivered = 0;
    guint64 seen_lost = 0;
    guint64 next_offset = 0;
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;
    std::chrono::steady_clock::time_point last_frame_at;
    std::chrono::steady_clock::time_point last_stats_at;

    std::atomic<bool> flushing{false};
    std::atomic<bool> resync{false};
    // Set by the first error this element posts after a start; later ones
    // (GstBaseSrc's generic "Failed to start" or "Internal data stream
    // error" after the element's own) are dropped.
    std::atomic<bool> error_posted{false};
};

}  // namespace

struct _GstSenvoraSrc {
    GstPushSrc parent;
    State* st;
};

G_DEFINE_TYPE(GstSenvoraSrc, gst_senvora_src, GST_TYPE_PUSH_SRC)

namespace {

// ------------------------------------------------------------ enum types

GType format_type() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {-1, "Negotiated with downstream (RAW 8-bit unless asked otherwise)", "auto"},
        {FORMAT_MODE_RAW, "RAW (Bayer or gray, 1 or 2 bytes per pixel)", "raw"},
        {FORMAT_MODE_RGB, "RGB565", "rgb"},
        {FORMAT_MODE_YUV, "YUV 4:2:2 (YUYV)", "yuv"},
        {FORMAT_MODE_JPG, "JPEG", "jpeg"},
        {FORMAT_MODE_MON, "Monochrome, 1 or 2 bytes per pixel", "mono"},
        {FORMAT_MODE_RAW_D, "RAW, two pictures side by side", "raw-double"},
        {FORMAT_MODE_MON_D, "Monochrome, two pictures side by side", "mono-double"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstSenvoraFormat", values));
    return type;
}

GType i2c_mode_type() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {I2C_MODE_8_8, "8-bit registers, 8-bit values", "8-8"},
        {I2C_MODE_8_16, "8-bit registers, 16-bit values", "8-16"},
        {I2C_MODE_16_8, "16-bit registers, 8-bit values", "16-8"},
        {I2C_MODE_16_16, "16-bit registers, 16-bit values", "16-16"},
        {I2C_MODE_16_32, "16-bit registers, 32-bit values", "16-32"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstSenvoraI2cMode", values));
    return type;
}

GType bayer_type() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {0, "GRBG", "grbg"}, {1, "RGGB", "rggb"}, {2, "BGGR", "bggr"}, {3, "GBRG", "gbrg"}, {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstSenvoraBayer", values));
    return type;
}

// ------------------------------------------------------------ helpers

State& state(GstSenvoraSrc* src) { return *src->st; }
State& state(gpointer p) { return *GST_SENVORA_SRC(p)->st; }

std::string status_name(Uint32 status) {
    char hex[16];
    g_snprintf(hex, sizeof hex, "0x%04X", status);
    return std::string(Senvora_statusText(status)) + " (" + hex + ")";
}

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

// Reads the library's counters into st.last_stats. Caller holds the mutex.
void refresh_stats(State& st) {
    if (!st.handle) return;
    SenvoraStreamStats s{};
    s.u32Size = sizeof s;
    if (Senvora_getStreamStats(st.handle, &s) == USB_CAMERA_NO_ERROR) st.last_stats = s;
}

void release_frame(gpointer data) { Senvora_releaseImageData(static_cast<const Uint8*>(data)); }

// ------------------------------------------------------------ opening

// The board index to open: the index property, or the position of the board
// whose serial matches. Returns -1 (after posting the error) when no board
// has that serial. Caller holds the mutex.
int board_index(GstSenvoraSrc* src, const Settings& set) {
    if (set.serial.empty()) return set.index;
    const Uint32 n = Senvora_scan(nullptr);
    if (n != USB_CAMERA_USB_CREATE_ERROR && n > 0) {
        std::vector<SenvoraIndexinfo> boards(n);
        const Uint32 m = Senvora_scan(boards.data());
        for (Uint32 i = 0; i < m && i < n; i++)
            if (senvora_gst::serial_text(boards[i].u8SerialNum) == set.serial) return boards[i].u8UsbIndex;
    }
    GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND,
                      ("No Senvora board with serial \"%s\" is attached (%u boards found).", set.serial.c_str(),
                       n == USB_CAMERA_USB_CREATE_ERROR ? 0u : n),
                      ("Senvora_scan found no board with that serial; check the cable, or use the index property"));
    return -1;
}

// Posts the error of a failed Senvora_open.
void open_error(GstSenvoraSrc* src, Uint32 status, int index, const SenvoraCfg& cfg) {
    const std::string debug = "Senvora_open: " + status_name(status);
    switch (status) {
    case USB_CAMERA_DEVICE_BUSY_ERROR: {
        std::string holder;
        bool same = false;
        if (senvora_gst::board_holder(senvora_gst::board_place(index), GST_ELEMENT(src), &holder, &same)) {
            GST_ELEMENT_ERROR(src, RESOURCE, BUSY,
                              ("Senvora board %d already streams into %s %s. One board feeds one senvorasrc: "
                               "split its stream with a tee, or choose another board with the index or serial "
                               "property.", index, holder.c_str(),
                               same ? "in this pipeline" : "in another pipeline of this program"),
                              ("%s", debug.c_str()));
            return;
        }
    }
        GST_ELEMENT_ERROR(src, RESOURCE, BUSY,
                          ("Senvora board %d is in use by another program. Close that program, or choose another "
                           "board with the index or serial property.", index),
                          ("%s", debug.c_str()));
        return;
    case USB_CAMERA_SIZE_EXCEED_ERROR:
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                          ("The configuration %ux%u, %u bytes per pixel, transfer level %u is out of range "
                           "(width and height 1..65535, pixel bytes 1 or 2, transfer level 0..128).",
                           cfg.u32Width, cfg.u32Height, cfg.u8PixelBytes, cfg.u32TransLvl),
                          ("%s", debug.c_str()));
        return;
    case USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR:
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                          ("This board's firmware does not support i2c-mode 16-32; use another I2C mode."),
                          ("%s", debug.c_str()));
        return;
    case USB_CAMERA_BUFFER_ERROR:
        GST_ELEMENT_ERROR(src, RESOURCE, NO_SPACE_LEFT,
                          ("Not enough memory for the frame buffers of %ux%u frames; configure smaller frames.",
                           cfg.u32Width, cfg.u32Height),
                          ("%s", debug.c_str()));
        return;
    default:
        break;
    }
    const Uint32 boards = Senvora_scan(nullptr);
    const Uint32 count = boards == USB_CAMERA_USB_CREATE_ERROR ? 0 : boards;
    if (count > Uint32(index) && senvora_gst::board_access_denied()) {
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ_WRITE,
                          ("Permission denied opening Senvora board %d. Install the SDK's udev rules "
                           "(70-senvora.rules into /etc/udev/rules.d/), join the plugdev group and replug "
                           "the board; see docs/permissions.md.", index),
                          ("%s; libusb_open: LIBUSB_ERROR_ACCESS", debug.c_str()));
    } else if (count <= Uint32(index)) {
        GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND,
                          (count == 0 ? "No Senvora board found. Check the cable and that the board is powered."
                                      : "No Senvora board at index %d (%u boards attached).",
                           index, count),
                          ("%s", debug.c_str()));
    } else {
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ_WRITE,
                          ("Senvora board %d could not be opened. Replug it and try again.", index),
                          ("%s", debug.c_str()));
    }
}

// What the control script's last error was, as the library logged it on
// this thread.
std::string script_error() {
    const std::string e = senvora_gst::last_error_line();
    return e.empty() ? std::string("the library gave no reason") : e;
}

// Registers the control script (st.script) with the library: one record
// per control the script declares (with its limits), or a single record
// carrying the script when it declares none. Caller holds the mutex.
bool register_controls(GstSenvoraSrc* src, State& st) {
    senvora_gst::forget_error_line();
    const Int32 declared = Senvora_describeControls(st.script.c_str(), nullptr, 0);
    if (declared < 0) {
        const std::string why = script_error();
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                          ("The control script '%s' does not load: %s. Correct the script (see docs/controls.md).",
                           st.settings.controls.c_str(), why.c_str()),
                          ("Senvora_describeControls: -1"));
        return false;
    }
    st.control_records.assign(size_t(std::max<Int32>(declared, 1)), Control{});
    if (declared > 0) Senvora_describeControls(st.script.c_str(), st.control_records.data(), Uint32(declared));
    if (declared == 0) {
        st.control_records[0].min = INT64_MIN;
        st.control_records[0].max = INT64_MAX;
    }
    for (Control& c : st.control_records) c.code = const_cast<char*>("");
    st.control_records[0].code = const_cast<char*>(st.script.c_str());
    senvora_gst::forget_error_line();
    if (Senvora_registerCtrls(st.handle, st.control_records.data(), Uint32(st.control_records.size())) != 0) {
        const std::string why = script_error();
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                          ("The control script '%s' failed while loading: %s. Correct the script (see "
                           "docs/controls.md).", st.settings.controls.c_str(), why.c_str()),
                          ("Senvora_registerCtrls failed"));
        return false;
    }
    return true;
}

// Applies every field of the control-values structure. Caller holds the mutex.
bool apply_control_values(GstSenvoraSrc* src, State& st, const GstStructure* values) {
    if (!values) return true;
    const gint n = gst_structure_n_fields(values);
    for (gint i = 0; i < n; i++) {
        const gchar* name = gst_structure_nth_field_name(values, i);
        const GValue* v = gst_structure_get_value(values, name);
        GValue as64 = G_VALUE_INIT;
        g_value_init(&as64, G_TYPE_INT64);
        if (!g_value_transform(v, &as64)) {
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("Control %s needs an integer value.", name), (nullptr));
            return false;
        }
        const gint64 value = g_value_get_int64(&as64);
        senvora_gst::forget_error_line();
        if (Senvora_setCtrl(st.handle, name, value) != 0) {
            const std::string why = script_error();
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                              ("Setting control %s = %" G_GINT64_FORMAT " failed: %s. Check the control's name "
                               "and limits in the control script.", name, value, why.c_str()),
                              ("Senvora_setCtrl: -1"));
            return false;
        }
    }
    return true;
}

// Writes the register list, then loads the controls and sets their values,
// then selects the trigger mode. Caller holds the mutex; the board is open.
bool prepare_board(GstSenvoraSrc* src, State& st) {
    const Settings& set = st.settings;
    if (!set.register_list.empty()) {
        std::vector<senvora_gst::RegisterStep> steps;
        const std::string problem = senvora_gst::read_register_list(set.register_list, steps);
        if (!problem.empty()) {
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("%s", problem.c_str()), (nullptr));
            return false;
        }
        for (const senvora_gst::RegisterStep& s : steps) {
            if (s.delay) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.value));
                continue;
            }
            const Uint32 r = Senvora_writeSensorReg(st.handle, s.reg, s.value);
            if (r != USB_CAMERA_NO_ERROR) {
                GST_ELEMENT_ERROR(src, RESOURCE, WRITE,
                                  ("%s:%d: writing sensor register 0x%x = 0x%x failed; check i2c-address and "
                                   "i2c-mode.", set.register_list.c_str(), s.line, s.reg, s.value),
                                  ("Senvora_writeSensorReg: %s", status_name(r).c_str()));
                return false;
            }
        }
    }
    if (!set.controls.empty()) {
        std::ifstream in(set.controls);
        if (!in) {
            GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND,
                              ("Cannot read the control script '%s'.", set.controls.c_str()), (nullptr));
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        st.script = text.str();
        if (!register_controls(src, st)) return false;
    }
    if (set.control_values && !apply_control_values(src, st, set.control_values.get())) return false;
    if (set.trigger_mode) {
        const Uint32 r = Senvora_setMode(st.handle, 1);
        if (r != USB_CAMERA_NO_ERROR) {
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                              (r == USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR
                                   ? "This board does not support trigger mode (it needs a USB 2 board with a "
                                     "CPLD newer than version 22)."
                                   : "Selecting trigger mode failed."),
                              ("Senvora_setMode: %s", status_name(r).c_str()));
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------ GstBaseSrc

gboolean src_start(GstBaseSrc* base) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(base);
    State& st = state(src);
    st.error_posted = false;
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    const Settings& set = st.settings;
    SenvoraCfg cfg{};
    cfg.u32Width = set.width ? set.width : defaults().u32Width;
    cfg.u32Height = set.height ? set.height : defaults().u32Height;
    cfg.emImageFmtMode = set.format >= 0 ? format_mode(set.format) : defaults().emImageFmtMode;
    cfg.u8PixelBytes = Uint8(set.pixel_bytes ? set.pixel_bytes : defaults().u8PixelBytes);
    cfg.u8PixelBits = Uint8(set.pixel_bits ? set.pixel_bits : 8 * cfg.u8PixelBytes);
    cfg.u32I2cAddr = set.i2c_address;
    cfg.emI2cMode = i2c_mode(set.i2c_mode);
    cfg.u32TransLvl = set.transfer_level;

    const int index = board_index(src, set);
    if (index < 0) return FALSE;
    SenvoraHandle h = nullptr;
    Senvora_setUsbContextPerCamera(set.share_usb_context ? 0 : 1);
    const Uint32 r = Senvora_open(h, &cfg, Uint32(index));
    if (r != USB_CAMERA_NO_ERROR) {
        if (h) Senvora_close(h);
        open_error(src, r, index, cfg);
        return FALSE;
    }
    st.handle = h;
    st.place = senvora_gst::board_place(index);
    senvora_gst::hold_board(st.place, GST_ELEMENT(src));
    st.cfg = cfg;
    GST_INFO_OBJECT(src, "opened board %d: %ux%u %s, %u bytes per pixel", index, cfg.u32Width, cfg.u32Height,
                    senvora_gst::format_nick(cfg.emImageFmtMode), cfg.u8PixelBytes);
    if (!prepare_board(src, st)) {
        Senvora_close(st.handle);
        senvora_gst::release_board(GST_ELEMENT(src));
        st.handle = nullptr;
        st.control_records.clear();
        return FALSE;
    }
    st.capturing = false;
    st.discont = true;
    st.any_frame = false;
    st.length_errors = 0;
    st.pushed = 0;
    st.lost_before.clear();
    st.pending_lost = 0;
    st.seen_delivered = st.seen_lost = 0;
    st.next_offset = 0;
    st.last_pts = GST_CLOCK_TIME_NONE;
    st.last_stats = SenvoraStreamStats{};
    st.measured_rate = 0;
    st.rate.declare(set.rate_num, set.rate_den);
    st.last_frame_at = st.last_stats_at = std::chrono::steady_clock::now();
    return TRUE;
}

gboolean src_stop(GstBaseSrc* base) {
    State& st = state(base);
    GstStructure* final_stats = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(st.mutex);
        if (!st.handle) return TRUE;
        refresh_stats(st);
        final_stats = stats_structure(st.last_stats, st.pushed, st.measured_rate);
        if (st.capturing) Senvora_endCaptureImage(st.handle);
        st.capturing = false;
        Senvora_close(st.handle);
        senvora_gst::release_board(GST_ELEMENT(base));
        st.handle = nullptr;
        st.control_records.clear();
    }
    // The final figures, as an element message like the periodic ones
    // (posted unlocked: a bus's sync handler may read the properties).
    gst_element_post_message(GST_ELEMENT(base), gst_message_new_element(GST_OBJECT(base), final_stats));
    return TRUE;
}

GstCaps* src_get_caps(GstBaseSrc* base, GstCaps* filter) {
    State& st = state(base);
    CapsConstraints c;
    {
        std::lock_guard<std::recursive_mutex> lock(st.mutex);
        c = st.settings.constraints();
    }
    GstCaps* caps = senvora_gst::caps_for_constraints(c);
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

GstCaps* src_fixate(GstBaseSrc* base, GstCaps* caps) {
    State& st = state(base);
    int format;
    {
        std::lock_guard<std::recursive_mutex> lock(st.mutex);
        format = st.settings.format;
    }
    const bool doubled = format == FORMAT_MODE_RAW_D || format == FORMAT_MODE_MON_D;
    caps = gst_caps_make_writable(caps);
    caps = gst_caps_truncate(caps);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_fixate_field_nearest_int(s, "width", gint(defaults().u32Width) * (doubled ? 2 : 1));
    gst_structure_fixate_field_nearest_int(s, "height", gint(defaults().u32Height));
    // Variable rate unless a rate was asked for.
    gst_structure_fixate_field_nearest_fraction(s, "framerate", 0, 1);
    return GST_BASE_SRC_CLASS(gst_senvora_src_parent_class)->fixate(base, caps);
}

// Takes over the configuration the negotiated caps stand for, reconfiguring
// the board when it differs from the open one. Streaming thread.
gboolean src_set_caps(GstBaseSrc* base, GstCaps* caps) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(base);
    State& st = state(src);
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    if (!st.handle) return FALSE;
    SenvoraCfg cfg = st.cfg;
    if (!senvora_gst::config_from_caps(gst_caps_get_structure(caps, 0), st.settings.constraints(), &cfg)) {
        GST_ELEMENT_ERROR(src, CORE, NEGOTIATION, ("No board configuration produces the caps %" GST_PTR_FORMAT ".", caps),
                          (nullptr));
        return FALSE;
    }
    if (st.settings.pixel_bits) cfg.u8PixelBits = Uint8(st.settings.pixel_bits);
    const bool same = cfg.u32Width == st.cfg.u32Width && cfg.u32Height == st.cfg.u32Height &&
                      cfg.emImageFmtMode == st.cfg.emImageFmtMode && cfg.u8PixelBytes == st.cfg.u8PixelBytes;
    if (!same) {
        const bool was = st.capturing;
        if (was) Senvora_endCaptureImage(st.handle);
        st.capturing = false;
        const Uint32 r = Senvora_setCamCfg(st.handle, &cfg);
        if (r != USB_CAMERA_NO_ERROR) {
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                              ("The board cannot be configured for %ux%u %s, %u bytes per pixel.", cfg.u32Width,
                               cfg.u32Height, senvora_gst::format_nick(cfg.emImageFmtMode), cfg.u8PixelBytes),
                              ("Senvora_setCamCfg: %s", status_name(r).c_str()));
            return FALSE;
        }
        st.cfg = cfg;
        st.any_frame = false;
        st.length_errors = 0;
        st.rate.rebase();
    }
    // The rate the caps carry (0/1: variable) sets the buffers' duration.
    gint num = 0, den = 1;
    gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den);
    if (num != st.rate.num() || (num > 0 && den != st.rate.den())) st.rate.declare(num, den);
    GST_INFO_OBJECT(src, "configured %ux%u %s, %u bytes per pixel for %" GST_PTR_FORMAT, cfg.u32Width,
                    cfg.u32Height, senvora_gst::format_nick(cfg.emImageFmtMode), cfg.u8PixelBytes, caps);
    return TRUE;
}

// Ends a create waiting for the board at once: the flag first, then the
// library's interrupt ends the capture call in flight (it returns
// USB_CAMERA_INTERRUPTED, and create sees the flag).
gboolean src_unlock(GstBaseSrc* base) {
    State& st = state(base);
    st.flushing = true;
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    if (st.handle) Senvora_interruptCapture(st.handle);
    return TRUE;
}

gboolean src_unlock_stop(GstBaseSrc* base) {
    state(base).flushing = false;
    return TRUE;
}

gboolean src_is_seekable(GstBaseSrc*) { return FALSE; }

gboolean src_query(GstBaseSrc* base, GstQuery* query) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        gst_query_set_latency(query, TRUE, kLatency, GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_senvora_src_parent_class)->query(base, query);
}

// ------------------------------------------------------------ streaming

// Posts the streaming error of capture status r.
GstFlowReturn capture_error(GstSenvoraSrc* src, Uint32 r) {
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
GstClockTime frame_pts(GstSenvoraSrc* src, State& st, guint64 stamp) {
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
void maybe_post_stats(GstSenvoraSrc* src, State& st, bool now) {
    guint interval;
    GstStructure* s;
    {
        std::lock_guard<std::recursive_mutex> lock(st.mutex);
        interval = st.settings.stats_interval_ms;
        const auto t = std::chrono::steady_clock::now();
        if (!now && (interval == 0 || t - st.last_stats_at < std::chrono::milliseconds(interval))) return;
        st.last_stats_at = t;
        refresh_stats(st);
        s = stats_structure(st.last_stats, st.pushed, st.measured_rate);
    }
    gst_element_post_message(GST_ELEMENT(src), gst_message_new_element(GST_OBJECT(src), s));
}

// Reads the statistics after a capture step: queues the frames it delivered
// with the frames lost before each. Streaming thread (the only one that
// pumps capture, so the counters stand still between steps).
void account_step(State& st) {
    SenvoraStreamStats s{};
    s.u32Size = sizeof s;
    if (Senvora_getStreamStats(st.handle, &s) != USB_CAMERA_NO_ERROR) return;
    if (s.u64FramesDelivered < st.seen_delivered || s.u64FramesLost < st.seen_lost) {
        st.seen_delivered = st.seen_lost = 0;  // counted afresh since a restart
    }
    st.pending_lost += s.u64FramesLost - st.seen_lost;
    for (guint64 i = st.seen_delivered; i < s.u64FramesDelivered; i++) {
        st.lost_before.push_back(st.pending_lost);
        st.pending_lost = 0;
    }
    st.seen_delivered = s.u64FramesDelivered;
    st.seen_lost = s.u64FramesLost;
}

// The frames lost before the frame at the head of the library's queue.
guint64 take_lost_before(State& st) {
    if (st.lost_before.empty()) {
        const guint64 n = st.pending_lost;
        st.pending_lost = 0;
        return n;
    }
    const guint64 n = st.lost_before.front();
    st.lost_before.pop_front();
    return n;
}

// Wraps the queued frame f (retained) into a buffer, releases its slot.
GstBuffer* wrap_frame(GstSenvoraSrc* src, State& st, const SenvoraOutData* f) {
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
    if (cfg.emImageFmtMode != FORMAT_MODE_JPG) {
        const guint bpp = cfg.emImageFmtMode == FORMAT_MODE_RGB || cfg.emImageFmtMode == FORMAT_MODE_YUV
                              ? 2
                              : cfg.u8PixelBytes;
        const guint width = cfg.u32Width * (cfg.emImageFmtMode == FORMAT_MODE_RAW_D ||
                                                    cfg.emImageFmtMode == FORMAT_MODE_MON_D ? 2 : 1);
        const gint stride = gint(width * bpp);
        if (stride % 4 != 0) {
            GstVideoFormat vf = bpp == 1 ? GST_VIDEO_FORMAT_GRAY8
                              : cfg.emImageFmtMode == FORMAT_MODE_YUV ? GST_VIDEO_FORMAT_YUY2
                              : cfg.emImageFmtMode == FORMAT_MODE_RGB ? GST_VIDEO_FORMAT_RGB16
                                                                      : GST_VIDEO_FORMAT_GRAY16_LE;
            gsize offset[GST_VIDEO_MAX_PLANES] = {0};
            gint strides[GST_VIDEO_MAX_PLANES] = {stride};
            gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, vf, width, cfg.u32Height, 1, offset,
                                           strides);
        }
    }
    const guint64 lost = take_lost_before(st);
    if (lost) st.discont = true;
    GST_BUFFER_OFFSET(buf) = st.next_offset + lost;
    GST_BUFFER_OFFSET_END(buf) = GST_BUFFER_OFFSET(buf) + 1;
    st.next_offset = GST_BUFFER_OFFSET_END(buf);

    // The measured stamp, or with a fixed rate and rate-timestamps the
    // regular one; the measurement takes the measured stamp (the clock's
    // time without a clock).
    GstClockTime pts = frame_pts(src, st, stamp);
    st.rate.note(GST_BUFFER_OFFSET(buf), GST_CLOCK_TIME_IS_VALID(pts) ? pts : GstClockTime(g_get_monotonic_time()) * 1000);
    bool regular;
    {
        std::lock_guard<std::recursive_mutex> lock(st.mutex);
        regular = st.settings.rate_timestamps;
    }
    if (regular) pts = st.rate.regular(GST_BUFFER_OFFSET(buf), pts);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = st.rate.interval();

    if (st.discont) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
    st.discont = false;
    {
        std::lock_guard<std::recursive_mutex> lock(st.mutex);
        st.pushed++;
        st.measured_rate = st.rate.measured();
    }
    return buf;
}

// Whether the frames dropped for their length show a configuration that
// does not match the board; posts the error then.
bool length_mismatch(GstSenvoraSrc* src, State& st) {
    if (st.any_frame || ++st.length_errors < kLengthMismatchFrames) return false;
    const SenvoraCfg& c = st.cfg;
    const long long got = senvora_gst::last_received_length();
    const std::string seen = got >= 0 ? std::to_string(got) + "-byte frames" : "frames of another size";
    GST_ELEMENT_ERROR(src, STREAM, FORMAT,
                      ("The board sends %s, but %ux%u %s with %u bytes per pixel needs %" G_GUINT64_FORMAT
                       "-byte frames. Configure the size and format the sensor's registers set up.",
                       seen.c_str(), c.u32Width, c.u32Height, senvora_gst::format_nick(c.emImageFmtMode),
                       c.u8PixelBytes, senvora_gst::frame_bytes(c)),
                      ("Senvora_captureImage: %s %d times in a row",
                       status_name(USB_CAMERA_DATA_LEN_ERROR).c_str(), st.length_errors));
    return true;
}

GstFlowReturn src_create(GstPushSrc* push, GstBuffer** out) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(push);
    State& st = state(src);
    SenvoraHandle h = st.handle;
    if (!h) return GST_FLOW_FLUSHING;
    bool trigger;
    guint timeout;
    {
        std::lock_guard<std::recursive_mutex> lock(st.mutex);
        trigger = st.settings.trigger_mode;
        timeout = st.settings.timeout_ms;
    }
    if (!trigger && !st.capturing) {
        const Uint32 r = Senvora_beginCaptureImage(h);
        if (r != USB_CAMERA_NO_ERROR) {
            bool attached = false;
            {
                std::lock_guard<std::recursive_mutex> lock(st.mutex);
                for (const senvora_gst::BoardEntry& e : senvora_gst::list_boards(false))
                    attached |= senvora_gst::place_of(e) == st.place;
            }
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
        st.seen_delivered = st.seen_lost = 0;
        st.lost_before.clear();
        st.last_frame_at = std::chrono::steady_clock::now();
    }
    if (st.resync.exchange(false)) {
        // Back from PAUSED: what waited in the queue is stale (and lost).
        st.pending_lost += Senvora_availableImage(h);
        st.rate.rebase();
        st.lost_before.clear();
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
            // Each call empties the queue first: only its own frame counts.
            st.lost_before.clear();
            r = Senvora_getSingleFrame(h, f, kTriggerSliceMs);
            account_step(st);
            if (f && r == USB_CAMERA_NO_ERROR) {
                guint64 all = st.pending_lost;
                for (guint64 n : st.lost_before) all += n;
                st.lost_before.assign(1, all);
                st.pending_lost = 0;
            }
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
                const bool empty = f->stImagePara.emImageFmtMode != FORMAT_MODE_STATS;
                st.pending_lost += take_lost_before(st) + (empty ? 1 : 0);
                if (!st.lost_before.empty()) {
                    st.lost_before.front() += st.pending_lost;
                    st.pending_lost = 0;
                }
                Senvora_del(h);
                continue;
            }
            st.any_frame = true;
            st.length_errors = 0;
            st.last_frame_at = std::chrono::steady_clock::now();
            *out = wrap_frame(src, st, f);
            maybe_post_stats(src, st, false);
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
        case USB_CAMERA_INTERRUPTED:  // by unlock: the loop's top sees the flag
            break;
        default:
            if (r <= 255) {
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

// Posts msg, except a second error of this element after a start: the
// element's own error says what happened, GstBaseSrc's generic one after it
// would only repeat it. Any thread.
gboolean src_post_message(GstElement* element, GstMessage* msg) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR && GST_MESSAGE_SRC(msg) == GST_OBJECT(element) &&
        state(element).error_posted.exchange(true)) {
        GST_DEBUG_OBJECT(element, "not posting a second error: %" GST_PTR_FORMAT, msg);
        gst_message_unref(msg);
        return FALSE;
    }
    return GST_ELEMENT_CLASS(gst_senvora_src_parent_class)->post_message(element, msg);
}

GstStateChangeReturn src_change_state(GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) state(element).resync = true;
    return GST_ELEMENT_CLASS(gst_senvora_src_parent_class)->change_state(element, transition);
}

// ------------------------------------------------------------ signals

// set-control: applies one control now (when the board is open) and keeps
// the value for the next start. Returns whether the control function ran.
// Application thread.
gboolean signal_set_control(GstSenvoraSrc* src, const gchar* name, gint64 value) {
    State& st = state(src);
    if (!name || !*name) return FALSE;
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    if (!st.settings.control_values) st.settings.control_values.reset(gst_structure_new_empty("controls"));
    gst_structure_set(st.settings.control_values.get(), name, G_TYPE_INT64, value, nullptr);
    if (!st.handle) return TRUE;
    senvora_gst::forget_error_line();
    const bool ok = Senvora_setCtrl(st.handle, name, value) == 0;
    if (!ok)
        GST_WARNING_OBJECT(src, "setting control %s = %" G_GINT64_FORMAT " failed: %s", name, value,
                           script_error().c_str());
    return ok;
}

// software-trigger: one frame in trigger mode. Application thread.
gboolean signal_software_trigger(GstSenvoraSrc* src) {
    State& st = state(src);
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    if (!st.handle) return FALSE;
    const Uint32 r = Senvora_softTrigger(st.handle);
    if (r != USB_CAMERA_NO_ERROR) GST_WARNING_OBJECT(src, "software trigger: %s", status_name(r).c_str());
    return r == USB_CAMERA_NO_ERROR;
}

// ------------------------------------------------------------ properties

void set_string(std::string& to, const GValue* v) {
    const gchar* s = g_value_get_string(v);
    to = s ? s : "";
}

void src_set_property(GObject* object, guint id, const GValue* v, GParamSpec* pspec) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(object);
    State& st = state(src);
    StructurePtr apply;
    {
        std::lock_guard<std::recursive_mutex> lock(st.mutex);
        Settings& s = st.settings;
        switch (id) {
        case PROP_SERIAL: set_string(s.serial, v); break;
        case PROP_INDEX: s.index = g_value_get_int(v); break;
        case PROP_WIDTH: s.width = g_value_get_uint(v); break;
        case PROP_HEIGHT: s.height = g_value_get_uint(v); break;
        case PROP_FORMAT: s.format = g_value_get_enum(v); break;
        case PROP_PIXEL_BYTES: s.pixel_bytes = g_value_get_uint(v); break;
        case PROP_PIXEL_BITS: s.pixel_bits = g_value_get_uint(v); break;
        case PROP_I2C_ADDRESS: s.i2c_address = g_value_get_uint(v); break;
        case PROP_I2C_MODE: s.i2c_mode = g_value_get_enum(v); break;
        case PROP_TRANSFER_LEVEL: s.transfer_level = g_value_get_uint(v); break;
        case PROP_BAYER_PATTERN: s.bayer = g_value_get_enum(v); break;
        case PROP_REGISTER_LIST: set_string(s.register_list, v); break;
        case PROP_CONTROLS: set_string(s.controls, v); break;
        case PROP_CONTROL_VALUES: {
            const GstStructure* c = gst_value_get_structure(v);
            s.control_values.reset(c ? gst_structure_copy(c) : nullptr);
            if (c && st.handle) apply.reset(gst_structure_copy(c));
            break;
        }
        case PROP_TRIGGER_MODE: s.trigger_mode = g_value_get_boolean(v); break;
        case PROP_TIMEOUT: s.timeout_ms = g_value_get_uint(v); break;
        case PROP_STATS_INTERVAL: s.stats_interval_ms = g_value_get_uint(v); break;
        case PROP_FRAMERATE:
            s.rate_num = gst_value_get_fraction_numerator(v);
            s.rate_den = gst_value_get_fraction_denominator(v);
            if (s.rate_num <= 0) s.rate_num = 0, s.rate_den = 1;
            break;
        case PROP_RATE_TIMESTAMPS: s.rate_timestamps = g_value_get_boolean(v); break;
        case PROP_SHARE_USB_CONTEXT: s.share_usb_context = g_value_get_boolean(v); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
        }
    }
    if (apply) {
        // Values set while streaming apply at once.
        const gint n = gst_structure_n_fields(apply.get());
        for (gint i = 0; i < n; i++) {
            const gchar* name = gst_structure_nth_field_name(apply.get(), i);
            GValue as64 = G_VALUE_INIT;
            g_value_init(&as64, G_TYPE_INT64);
            if (g_value_transform(gst_structure_get_value(apply.get(), name), &as64))
                signal_set_control(src, name, g_value_get_int64(&as64));
        }
    }
}

void src_get_property(GObject* object, guint id, GValue* v, GParamSpec* pspec) {
    State& st = state(object);
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    const Settings& s = st.settings;
    switch (id) {
    case PROP_SERIAL: g_value_set_string(v, s.serial.empty() ? nullptr : s.serial.c_str()); break;
    case PROP_INDEX: g_value_set_int(v, s.index); break;
    case PROP_WIDTH: g_value_set_uint(v, s.width); break;
    case PROP_HEIGHT: g_value_set_uint(v, s.height); break;
    case PROP_FORMAT: g_value_set_enum(v, s.format); break;
    case PROP_PIXEL_BYTES: g_value_set_uint(v, s.pixel_bytes); break;
    case PROP_PIXEL_BITS: g_value_set_uint(v, s.pixel_bits); break;
    case PROP_I2C_ADDRESS: g_value_set_uint(v, s.i2c_address); break;
    case PROP_I2C_MODE: g_value_set_enum(v, s.i2c_mode); break;
    case PROP_TRANSFER_LEVEL: g_value_set_uint(v, s.transfer_level); break;
    case PROP_BAYER_PATTERN: g_value_set_enum(v, s.bayer); break;
    case PROP_REGISTER_LIST: g_value_set_string(v, s.register_list.empty() ? nullptr : s.register_list.c_str()); break;
    case PROP_CONTROLS: g_value_set_string(v, s.controls.empty() ? nullptr : s.controls.c_str()); break;
    case PROP_CONTROL_VALUES: gst_value_set_structure(v, s.control_values.get()); break;
    case PROP_TRIGGER_MODE: g_value_set_boolean(v, s.trigger_mode); break;
    case PROP_TIMEOUT: g_value_set_uint(v, s.timeout_ms); break;
    case PROP_STATS_INTERVAL: g_value_set_uint(v, s.stats_interval_ms); break;
    case PROP_FRAMERATE: gst_value_set_fraction(v, s.rate_num, s.rate_den); break;
    case PROP_RATE_TIMESTAMPS: g_value_set_boolean(v, s.rate_timestamps); break;
    case PROP_SHARE_USB_CONTEXT: g_value_set_boolean(v, s.share_usb_context); break;
    case PROP_STATS: {
        refresh_stats(st);
        GstStructure* stats = stats_structure(st.last_stats, st.pushed, st.measured_rate);
        gst_value_set_structure(v, stats);
        gst_structure_free(stats);
        break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
}

void src_finalize(GObject* object) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(object);
    if (src->st->handle) Senvora_close(src->st->handle);
    senvora_gst::release_board(GST_ELEMENT(src));
    delete src->st;
    src->st = nullptr;
    G_OBJECT_CLASS(gst_senvora_src_parent_class)->finalize(object);
}

}  // namespace

static void gst_senvora_src_init(GstSenvoraSrc* src) {
    src->st = new State();
    gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
}

static void gst_senvora_src_class_init(GstSenvoraSrcClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push = GST_PUSH_SRC_CLASS(klass);

    object->set_property = src_set_property;
    object->get_property = src_get_property;
    object->finalize = src_finalize;
    const GParamFlags rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(object, PROP_SERIAL,
        g_param_spec_string("serial", "Serial", "Serial number of the board to open (wins over index)", nullptr, rw));
    g_object_class_install_property(object, PROP_INDEX,
        g_param_spec_int("index", "Index", "Position of the board among the attached ones", 0, 255, 0, rw));
    g_object_class_install_property(object, PROP_WIDTH,
        g_param_spec_uint("width", "Width", "Frame width in pixels (0: negotiated, 640 unless asked otherwise)", 0, 65535, 0, rw));
    g_object_class_install_property(object, PROP_HEIGHT,
        g_param_spec_uint("height", "Height", "Frame height in pixels (0: negotiated, 480 unless asked otherwise)", 0, 65535, 0, rw));
    g_object_class_install_property(object, PROP_FORMAT,
        g_param_spec_enum("format", "Format", "Image format the board sends", format_type(), -1, rw));
    g_object_class_install_property(object, PROP_PIXEL_BYTES,
        g_param_spec_uint("pixel-bytes", "Pixel bytes", "Bytes per pixel of RAW and mono formats (0: negotiated)", 0, 2, 0, rw));
    g_object_class_install_property(object, PROP_PIXEL_BITS,
        g_param_spec_uint("pixel-bits", "Pixel bits", "Significant bits per pixel (0: 8 x pixel bytes)", 0, 16, 0, rw));
    g_object_class_install_property(object, PROP_I2C_ADDRESS,
        g_param_spec_uint("i2c-address", "I2C address", "The sensor's I2C device address (for register-list and controls)", 0, 255, defaults().u32I2cAddr, rw));
    g_object_class_install_property(object, PROP_I2C_MODE,
        g_param_spec_enum("i2c-mode", "I2C mode", "Register address and value widths of the sensor", i2c_mode_type(),
                          defaults().emI2cMode, rw));
    g_object_class_install_property(object, PROP_TRANSFER_LEVEL,
        g_param_spec_uint("transfer-level", "Transfer level", "USB transfer size: 0 for 128 KiB, N for N x 2 KiB", 0, 128, 0, rw));
    g_object_class_install_property(object, PROP_BAYER_PATTERN,
        g_param_spec_enum("bayer-pattern", "Bayer pattern", "Colour filter order of RAW 8-bit frames", bayer_type(), default_bayer(), rw));
    g_object_class_install_property(object, PROP_REGISTER_LIST,
        g_param_spec_string("register-list", "Register list",
                            "File of sensor registers ('REGISTER = VALUE', 'delay MS') written before streaming", nullptr, rw));
    g_object_class_install_property(object, PROP_CONTROLS,
        g_param_spec_string("controls", "Controls", "Lua control script (see docs/controls.md)", nullptr, rw));
    g_object_class_install_property(object, PROP_CONTROL_VALUES,
        g_param_spec_boxed("control-values", "Control values",
                           "Control values to set, e.g. \"controls,exposure=5000,gain=2\" (applied at once while streaming)",
                           GST_TYPE_STRUCTURE, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(object, PROP_TRIGGER_MODE,
        g_param_spec_boolean("trigger-mode", "Trigger mode",
                             "One frame per trigger (external, or the software-trigger signal)", FALSE, rw));
    g_object_class_install_property(object, PROP_TIMEOUT,
        g_param_spec_uint("timeout", "Timeout", "Error after this many milliseconds without a frame (0: wait forever)",
                          0, G_MAXUINT, 0, GParamFlags(rw | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(object, PROP_STATS_INTERVAL,
        g_param_spec_uint("stats-interval", "Statistics interval",
                          "Milliseconds between senvora-stats element messages (0: only at EOS)", 0, G_MAXUINT, 1000,
                          GParamFlags(rw | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(object, PROP_FRAMERATE,
        gst_param_spec_fraction("framerate", "Frame rate",
                                "The rate the board's registers set up, offered in the caps (0/1: variable, or "
                                "what downstream asks)", 0, 1, G_MAXINT, 1, 0, 1, rw));
    g_object_class_install_property(object, PROP_RATE_TIMESTAMPS,
        g_param_spec_boolean("rate-timestamps", "Rate time stamps",
                             "With a fixed frame rate, stamp buffers at regular intervals from the first frame "
                             "(lost frames leave gaps) instead of with each frame's measured time", FALSE, rw));
    g_object_class_install_property(object, PROP_SHARE_USB_CONTEXT,
        g_param_spec_boolean("share-usb-context", "Share the USB context",
                             "Open the board on libusb's default context, shared with other cameras, instead of a "
                             "context of its own (the default, so that several sources stream side by side)",
                             FALSE, rw));
    g_object_class_install_property(object, PROP_STATS,
        g_param_spec_boxed("stats", "Statistics", "Stream statistics (frames delivered, lost by cause, pushed)",
                           GST_TYPE_STRUCTURE, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    g_signal_new_class_handler("set-control", G_TYPE_FROM_CLASS(klass), GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                               G_CALLBACK(signal_set_control), nullptr, nullptr, nullptr, G_TYPE_BOOLEAN, 2,
                               G_TYPE_STRING, G_TYPE_INT64);
    g_signal_new_class_handler("software-trigger", G_TYPE_FROM_CLASS(klass),
                               GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(signal_software_trigger),
                               nullptr, nullptr, nullptr, G_TYPE_BOOLEAN, 0);

    gst_element_class_set_static_metadata(element, "Senvora camera source", "Source/Video",
                                          "Frames from a Senvora USB camera board", "Senvora SDK");
    CapsConstraints all;
    GstCaps* caps = senvora_gst::caps_for_constraints(all);
    CapsConstraints doubled;
    for (int f : {int(FORMAT_MODE_RAW_D), int(FORMAT_MODE_MON_D)}) {
        doubled.format = f;
        gst_caps_append(caps, senvora_gst::caps_for_constraints(doubled));
    }
    // Every Bayer order.
    GstStructure* bayer = gst_structure_new("video/x-bayer", "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1,
                                            nullptr);
    GValue list = G_VALUE_INIT;
    gst_value_list_init(&list, 4);
    for (const char* n : kBayerNames) {
        GValue one = G_VALUE_INIT;
        g_value_init(&one, G_TYPE_STRING);
        g_value_set_string(&one, n);
        gst_value_list_append_and_take_value(&list, &one);
    }
    gst_structure_take_value(bayer, "format", &list);
    gst_structure_set(bayer, "width", GST_TYPE_INT_RANGE, 1, 131070, "height", GST_TYPE_INT_RANGE, 1, 65535, nullptr);
    gst_caps_append_structure(caps, bayer);
    caps = gst_caps_simplify(caps);
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    element->change_state = src_change_state;
    element->post_message = src_post_message;
    base->start = src_start;
    base->stop = src_stop;
    base->get_caps = src_get_caps;
    base->fixate = src_fixate;
    base->set_caps = src_set_caps;
    base->unlock = src_unlock;
    base->unlock_stop = src_unlock_stop;
    base->is_seekable = src_is_seekable;
    base->query = src_query;
    push->create = src_create;

    gst_type_mark_as_plugin_api(format_type(), GstPluginAPIFlags(0));
    gst_type_mark_as_plugin_api(i2c_mode_type(), GstPluginAPIFlags(0));
    gst_type_mark_as_plugin_api(bayer_type(), GstPluginAPIFlags(0));
}
