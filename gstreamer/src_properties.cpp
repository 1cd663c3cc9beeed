// senvorasrc's properties and action signals; see src_properties.h.
#include "src_properties.h"

#include "board_prepare.h"
#include "plugin.h"
#include "src_stream.h"

// Stores senvorasrc's settings for the next start and passes control values and triggers on to a
// board that is already open. A property write or set-control first changes the shared Settings
// under settings_lock, then, with that lock released, calls the library under board_lock. Reads
// copy from Settings, except the statistics, which come from the open handle and the streaming
// thread's atomics. The two locks are taken one after the other, never nested, and new code here
// must keep to that. install_properties ties the ids, types and handlers together once for the
// class.
#define GST_CAT_DEFAULT senvora_debug

namespace senvora_gst {

namespace {

// These ids link the installed specs to the switches in src_set_property and src_get_property, so
// a new property needs an entry in each. GObject reserves id 0, hence PROP_0 is a placeholder that
// is not installed.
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
    // Read-only: it has a getter branch of its own and no case in the setter.
    PROP_STATS,
    PROP_STATS_INTERVAL,
    PROP_FRAMERATE,
    PROP_RATE_TIMESTAMPS,
    PROP_SHARE_USB_CONTEXT,
    PROP_RECORD_FILE,
};

// Registers the enum type on first use and returns the same GType afterwards. install_properties
// needs it both for the format spec and for the plugin API mark.
GType format_type() {
    static GType type = 0;
    // The table is static because GLib keeps the pointer instead of copying the entries. The last
    // string of an entry is the nick users write, as in format=yuv. The list ends at the entry
    // with a null name, not at the value 0.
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
    // g_once_init_enter lets one thread register while others wait, so the type name is not
    // registered twice; the leave call publishes the finished GType.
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
    // The values are indexes into kBayerNames, which Settings::constraints() looks up directly: 2
    // is "bggr" in both. Reordering one table without the other would put the wrong colour order
    // in the caps.
    static const GEnumValue values[] = {
        {0, "GRBG", "grbg"}, {1, "RGGB", "rggb"}, {2, "BGGR", "bggr"}, {3, "GBRG", "gbrg"}, {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstSenvoraBayer", values));
    return type;
}


// Sets a std::string property, "" for null.
void set_string(std::string& to, const GValue* v) {
    // A null string and an empty one are stored alike as "", and the getter gives both back as
    // null.
    const gchar* s = g_value_get_string(v);
    to = s ? s : "";
}

}  // namespace

// Sets control name = value on the open board, if there is one (a warning
// when the control function fails). Returns whether it ran; true without a
// board. Any thread but the streaming one: board_lock keeps the handle open
// and the control calls one at a time.
static bool set_control_now(GstSenvoraSrc* src, const gchar* name, gint64 value) {
    State& st = state(src);
    // Held across the library call itself, not just the handle test, so stop cannot close the
    // handle in the middle of it.
    std::lock_guard<std::mutex> lock(st.board_lock);
    // Counts as success because the callers keep the value in the settings before they get here,
    // so the next start can use it.
    if (!st.handle) return true;
    forget_error_line();
    const bool ok = Senvora_setCtrl(st.handle, name, value) == 0;
    if (!ok)
        GST_WARNING_OBJECT(src, "setting control %s = %" G_GINT64_FORMAT " failed: %s", name, value,
                           script_error().c_str());
    return ok;
}

// Sets every field of values (integers) on the open board now.
static void set_controls_now(GstSenvoraSrc* src, const GstStructure* values) {
    const gint n = gst_structure_n_fields(values);
    for (gint i = 0; i < n; i++) {
        const gchar* name = gst_structure_nth_field_name(values, i);
        // A GInt64 holds no memory, so this value needs no unset at the end of each round.
        GValue as64 = G_VALUE_INIT;
        g_value_init(&as64, G_TYPE_INT64);
        // Control values may arrive as other number types: exposure=5000 parses as a 32-bit int
        // and is widened to 64 bits here. A field that cannot be converted, such as a string, is
        // skipped silently. A control that fails only logs its warning and the remaining fields
        // are still tried. The board lock is taken anew for each field, so other calls can slip in
        // between two controls.
        if (g_value_transform(gst_structure_get_value(values, name), &as64))
            set_control_now(src, name, g_value_get_int64(&as64));
    }
}

// See src_properties.h.
void apply_controls_since(GstSenvoraSrc* src, guint64 serial) {
    State& st = state(src);
    // A private copy, so that the settings lock is free again before the board lock is taken.
    OwnedStructure values;
    {
        std::lock_guard<std::mutex> lock(st.settings_lock);
        // Closes the gap between start's copy of the settings and the handle becoming visible. Say
        // start copied count 4 and set-control then raised it to 5 while no handle was there: the
        // value was stored but not sent. Called with 4, this sees 5 and sends the whole structure,
        // not only the changed field. Values cleared to none leave nothing to send.
        if (st.settings.control_serial == serial || !st.settings.control_values) return;
        values = st.settings.control_values;
    }
    set_controls_now(src, values.get());
}

// set-control: applies one control now (when the board is open) and keeps
// the value for the next start. Returns whether the control function ran.
// Application thread.
static gboolean signal_set_control(GstSenvoraSrc* src, const gchar* name, gint64 value) {
    State& st = state(src);
    // Refused before anything is stored, so a nameless call neither changes the kept values nor
    // raises the change count.
    if (!name || !*name) return FALSE;
    {
        std::lock_guard<std::mutex> lock(st.settings_lock);
        Settings& s = st.settings;
        // The structure is created on first use; until then a null means that no control value was
        // set.
        if (!s.control_values) s.control_values.reset(gst_structure_new_empty("controls"));
        // Adds the field or replaces the one of the same name, so the structure holds the latest
        // value of each control. The variable argument must really be 64 bits wide to match
        // G_TYPE_INT64.
        gst_structure_set(s.control_values.get(), name, G_TYPE_INT64, value, nullptr);
        // Raised in the same locked section as the change, so whoever copies the settings gets
        // values and count that belong together.
        s.control_serial++;
    }
    // Outside the settings lock, since this takes the board lock and may wait for the control
    // script. The value stays stored even when the call fails.
    return set_control_now(src, name, value);
}

// software-trigger: one frame in trigger mode. Application thread.
static gboolean signal_software_trigger(GstSenvoraSrc* src) {
    State& st = state(src);
    std::lock_guard<std::mutex> lock(st.board_lock);
    // Unlike set-control this fails without a board, because a trigger is not kept for a later
    // start.
    if (!st.handle) return FALSE;
    const Uint32 r = Senvora_softTrigger(st.handle);
    if (r != USB_CAMERA_NO_ERROR) GST_WARNING_OBJECT(src, "software trigger: %s", status_name(r).c_str());
    return r == USB_CAMERA_NO_ERROR;
}

void src_set_property(GObject* object, guint id, const GValue* v, GParamSpec* pspec) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(object);
    State& st = state(src);
    // Carries control values out of the locked section below; it stays empty for all other
    // properties.
    OwnedStructure apply;
    {
        std::lock_guard<std::mutex> lock(st.settings_lock);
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
            // The GValue keeps its own structure, so the settings take a copy. A null drops the
            // stored values but sends nothing, and an open board keeps what it was last given.
            s.control_values.reset(c ? gst_structure_copy(c) : nullptr);
            s.control_serial++;
            // A second copy, because another thread may replace the stored one as soon as the lock
            // is released.
            if (c) apply.reset(gst_structure_copy(c));
            break;
        }
        case PROP_TRIGGER_MODE: s.trigger_mode = g_value_get_boolean(v); break;
        case PROP_TIMEOUT: s.timeout_ms = g_value_get_uint(v); break;
        case PROP_STATS_INTERVAL: s.stats_interval_ms = g_value_get_uint(v); break;
        case PROP_FRAMERATE:
            s.rate_num = gst_value_get_fraction_numerator(v);
            s.rate_den = gst_value_get_fraction_denominator(v);
            // Keeps 0/1 as the one form of "no fixed rate", so the denominator is not zero.
            if (s.rate_num <= 0) s.rate_num = 0, s.rate_den = 1;
            break;
        case PROP_RATE_TIMESTAMPS: s.rate_timestamps = g_value_get_boolean(v); break;
        case PROP_SHARE_USB_CONTEXT: s.share_usb_context = g_value_get_boolean(v); break;
        case PROP_RECORD_FILE: set_string(s.record_file, v); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
        }
    }
    // Values set while the board is open apply at once.
    if (apply) set_controls_now(src, apply.get());
}

void src_get_property(GObject* object, guint id, GValue* v, GParamSpec* pspec) {
    State& st = state(object);
    if (id == PROP_STATS) {
        // Zeroed first, so without an open board the counters read as 0 while pushed and
        // measured_rate still show the streaming thread's last values.
        SenvoraStreamStats counters{};
        {
            std::lock_guard<std::mutex> lock(st.board_lock);
            if (st.handle) counters = read_stats(st.handle);
        }
        GstStructure* stats = stats_structure(counters, st.pushed, st.measured_rate);
        // Setting the value copies the structure, so the local one is freed here.
        gst_value_set_structure(v, stats);
        gst_structure_free(stats);
        return;
    }
    // Held to the end of the switch: the c_str() pointers and the control structure belong to the
    // settings, and the GValue copies them before the lock goes.
    std::lock_guard<std::mutex> lock(st.settings_lock);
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
    case PROP_RECORD_FILE: g_value_set_string(v, s.record_file.empty() ? nullptr : s.record_file.c_str()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
}

// Installs the properties and the action signals on the element's class.
void install_properties(GObjectClass* object) {
    // The specs are not construct properties, so GObject does not apply their defaults: each
    // default below has to equal the initial value in Settings, or a fresh element would report
    // something else. MUTABLE_READY only documents when a change takes effect; the setter checks
    // no state and stores the value for the next start. STATIC_STRINGS requires names and texts
    // that live as long as the process, as literals do.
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
    // The default comes from defaults(), the same source that initialises Settings, so the two
    // cannot drift apart.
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
    // Declared changeable while playing because the setter sends the values to an open board as
    // well as storing them.
    g_object_class_install_property(object, PROP_CONTROL_VALUES,
        g_param_spec_boxed("control-values", "Control values",
                           "Control values to set, e.g. \"controls,exposure=5000,gain=2\" (applied at once while streaming)",
                           GST_TYPE_STRUCTURE, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(object, PROP_TRIGGER_MODE,
        g_param_spec_boolean("trigger-mode", "Trigger mode",
                             "One frame per trigger (external, or the software-trigger signal)", FALSE, rw));
    // May change while playing, since the streaming thread copies this setting anew at each
    // create; the same holds for stats-interval.
    g_object_class_install_property(object, PROP_TIMEOUT,
        g_param_spec_uint("timeout", "Timeout", "Error after this many milliseconds without a frame (0: wait forever)",
                          0, G_MAXUINT, 0, GParamFlags(rw | GST_PARAM_MUTABLE_PLAYING)));
    g_object_class_install_property(object, PROP_STATS_INTERVAL,
        g_param_spec_uint("stats-interval", "Statistics interval",
                          "Milliseconds between senvora-stats element messages (0: only at EOS)", 0, G_MAXUINT, 1000,
                          GParamFlags(rw | GST_PARAM_MUTABLE_PLAYING)));
    // The number pairs are the minimum 0/1, the maximum G_MAXINT/1 and the default 0/1.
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
    g_object_class_install_property(object, PROP_RECORD_FILE,
        g_param_spec_string("record-file", "Record file",
                            "Record what the board sends, from each start to its stop, into this file (replaced "
                            "at each start), for senvora-emu --board replay=FILE (see docs/emulator.md)",
                            nullptr, rw));
    g_object_class_install_property(object, PROP_STATS,
        g_param_spec_boxed("stats", "Statistics", "Stream statistics (frames delivered, lost by cause, pushed)",
                           GST_TYPE_STRUCTURE, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    // ACTION lets an application emit the signal by name to call the handler. The emitter passes
    // its arguments through a variable list, so in C the value has to be cast to gint64; a plain
    // int there has the wrong width. The parameter types listed here must match
    // signal_set_control's arguments after the element.
    g_signal_new_class_handler("set-control", G_TYPE_FROM_CLASS(object), GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                               G_CALLBACK(signal_set_control), nullptr, nullptr, nullptr, G_TYPE_BOOLEAN, 2,
                               G_TYPE_STRING, G_TYPE_INT64);
    g_signal_new_class_handler("software-trigger", G_TYPE_FROM_CLASS(object),
                               GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(signal_software_trigger),
                               nullptr, nullptr, nullptr, G_TYPE_BOOLEAN, 0);


    // Marks the enum types as part of the plugin's interface, so GStreamer's documentation tools
    // list their values. The calls return the types already registered for the specs above.
    gst_type_mark_as_plugin_api(format_type(), GstPluginAPIFlags(0));
    gst_type_mark_as_plugin_api(i2c_mode_type(), GstPluginAPIFlags(0));
    gst_type_mark_as_plugin_api(bayer_type(), GstPluginAPIFlags(0));
}

}  // namespace senvora_gst
