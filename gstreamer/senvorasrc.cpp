// senvorasrc: a live push source of frames from one Senvora camera board.
// This unit is the element's type and its GstBaseSrc life cycle (start,
// stop, caps, unlock); the properties are in src_properties.cpp, opening
// and preparing the board in board_prepare.cpp, the streaming thread in
// src_stream.cpp, and where lost frames fall in loss_account.cpp.
//
// Threads. The streaming thread (create, set_caps) pumps the library's
// capture and reads the queue; the application thread sets properties and
// emits the action signals. Which lock guards what: src_state.h.
#include "senvorasrc.h"

#include "board_holders.h"
#include "board_prepare.h"
#include "caps_map.h"
#include "plugin.h"
#include "src_properties.h"
#include "src_state.h"
#include "src_stream.h"

#define GST_CAT_DEFAULT senvora_debug

using namespace senvora_gst;

G_DEFINE_TYPE(GstSenvoraSrc, gst_senvora_src, GST_TYPE_PUSH_SRC)

namespace {

// What a live source adds to the pipeline's latency: a frame is stamped
// when its first bytes arrive and pushed once it is complete.
constexpr GstClockTime kLatency = 33 * GST_MSECOND;

// Opens and prepares the board the settings name. The handle is published
// to the other threads (under board_lock) only once the board is prepared;
// control values set meanwhile are applied then.
gboolean src_start(GstBaseSrc* base) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(base);
    State& st = state(src);
    st.error_posted = false;
    const Settings set = settings_of(st);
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
    SenvoraHandle h = open_board(src, set, index, cfg);
    if (!h) return FALSE;
    st.place = board_place(index);
    hold_board(st.place, GST_ELEMENT(src));
    st.cfg = cfg;
    GST_INFO_OBJECT(src, "opened board %d: %ux%u %s, %u bytes per pixel", index, cfg.u32Width, cfg.u32Height,
                    format_nick(cfg.emImageFmtMode), cfg.u8PixelBytes);
    if (!prepare_board(src, st, h, set)) {
        Senvora_close(h);
        release_board(GST_ELEMENT(src));
        st.control_records.clear();
        return FALSE;
    }
    st.capturing = false;
    st.discont = true;
    st.any_frame = false;
    st.length_errors = 0;
    st.pushed = 0;
    st.losses.reset();
    st.last_pts = GST_CLOCK_TIME_NONE;
    st.measured_rate = 0;
    st.rate.declare(set.rate_num, set.rate_den);
    st.last_frame_at = st.last_stats_at = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(st.board_lock);
        st.handle = h;
    }
    apply_controls_since(src, set.control_serial);
    return TRUE;
}

// Closes the board (after the streaming thread has stopped) and posts the
// final statistics.
gboolean src_stop(GstBaseSrc* base) {
    State& st = state(base);
    GstStructure* final_stats = nullptr;
    // A control script running for another thread ends now instead of
    // holding the stop (stop is the handle's only closer, so it may read it).
    if (st.handle) Senvora_interruptCtrl(st.handle);
    {
        std::lock_guard<std::mutex> lock(st.board_lock);
        if (!st.handle) return TRUE;
        final_stats = stats_structure(read_stats(st.handle), st.pushed, st.measured_rate);
        if (st.capturing) Senvora_endCaptureImage(st.handle);
        st.capturing = false;
        Senvora_close(st.handle);
        st.handle = nullptr;
    }
    release_board(GST_ELEMENT(base));
    st.control_records.clear();
    // The final figures, as an element message like the periodic ones
    // (posted unlocked: a bus's sync handler may read the properties).
    gst_element_post_message(GST_ELEMENT(base), gst_message_new_element(GST_OBJECT(base), final_stats));
    return TRUE;
}

GstCaps* src_get_caps(GstBaseSrc* base, GstCaps* filter) {
    State& st = state(base);
    CapsConstraints c;
    {
        std::lock_guard<std::mutex> lock(st.settings_lock);
        c = st.settings.constraints();
    }
    GstCaps* caps = caps_for_constraints(c);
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
        std::lock_guard<std::mutex> lock(st.settings_lock);
        format = st.settings.format;
    }
    const gint factor = format >= 0 ? row_factor(format_mode(format)) : 1;
    caps = gst_caps_make_writable(caps);
    caps = gst_caps_truncate(caps);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_fixate_field_nearest_int(s, "width", gint(defaults().u32Width) * factor);
    gst_structure_fixate_field_nearest_int(s, "height", gint(defaults().u32Height));
    // Variable rate unless a rate was asked for.
    gst_structure_fixate_field_nearest_fraction(s, "framerate", 0, 1);
    return GST_BASE_SRC_CLASS(gst_senvora_src_parent_class)->fixate(base, caps);
}

// Takes over the configuration the negotiated caps stand for, reconfiguring
// the board when it differs from the open one. Streaming thread: the
// library hands a reconfiguration over between frames, so it takes no lock
// of the element's but the settings'.
gboolean src_set_caps(GstBaseSrc* base, GstCaps* caps) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(base);
    State& st = state(src);
    if (!st.handle) return FALSE;
    CapsConstraints constraints;
    guint pixel_bits;
    {
        std::lock_guard<std::mutex> lock(st.settings_lock);
        constraints = st.settings.constraints();
        pixel_bits = st.settings.pixel_bits;
    }
    SenvoraCfg cfg = st.cfg;
    if (!config_from_caps(gst_caps_get_structure(caps, 0), constraints, &cfg)) {
        GST_ELEMENT_ERROR(src, CORE, NEGOTIATION, ("No board configuration produces the caps %" GST_PTR_FORMAT ".", caps),
                          (nullptr));
        return FALSE;
    }
    if (pixel_bits) cfg.u8PixelBits = Uint8(pixel_bits);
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
                               cfg.u32Height, format_nick(cfg.emImageFmtMode), cfg.u8PixelBytes),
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
                    cfg.u32Height, format_nick(cfg.emImageFmtMode), cfg.u8PixelBytes, caps);
    return TRUE;
}

// Ends a create waiting for the board at once: the flag first, then the
// library's interrupt ends the capture call in flight (it returns
// USB_CAMERA_INTERRUPTED, and create sees the flag).
// Any thread; board_lock only keeps the handle from being closed meanwhile.
gboolean src_unlock(GstBaseSrc* base) {
    State& st = state(base);
    st.flushing = true;
    std::lock_guard<std::mutex> lock(st.board_lock);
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


void src_finalize(GObject* object) {
    GstSenvoraSrc* src = GST_SENVORA_SRC(object);
    if (src->st->handle) Senvora_close(src->st->handle);
    release_board(GST_ELEMENT(src));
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
    install_properties(object);

    gst_element_class_set_static_metadata(element, "Senvora camera source", "Source/Video",
                                          "Frames from a Senvora USB camera board", "Senvora SDK");
    CapsConstraints all;
    GstCaps* caps = caps_for_constraints(all);
    CapsConstraints doubled;
    for (int f : {int(FORMAT_MODE_RAW_D), int(FORMAT_MODE_MON_D)}) {
        doubled.format = f;
        gst_caps_append(caps, caps_for_constraints(doubled));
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
}
