// Board configurations as caps, and back.
//
//   format, pixel bytes    caps (board frame W x H)
//   RAW 1                  video/x-bayer (format = the bayer-pattern), or video/x-raw GRAY8
//   RAW 2, MON 2           video/x-raw GRAY16_LE
//   MON 1                  video/x-raw GRAY8
//   YUV                    video/x-raw YUY2
//   RGB                    video/x-raw RGB16 (RGB565)
//   JPG                    image/jpeg
//   RAW_D, MON_D           as RAW, MON, 2W x H (the board's two pictures side by side)
//
// The sizes in the caps are the frame's as the library lays it out
// (Senvora_frameLayout): the doubled formats' rows hold both pictures.
#include "caps_map.h"

#include "SenvoraLib.h"

namespace senvora_gst {

namespace {

constexpr gint kMaxSide = 65535;

bool doubled(format_mode f) { return f == FORMAT_MODE_RAW_D || f == FORMAT_MODE_MON_D; }

// A configuration of layout l, width and height.
SenvoraCfg config_of(const Layout& l, Uint32 width, Uint32 height) {
    SenvoraCfg c{};
    c.emImageFmtMode = l.format;
    c.u8PixelBytes = l.pixel_bytes;
    c.u8PixelBits = Uint8(8 * l.pixel_bytes);
    c.u32Width = width;
    c.u32Height = height;
    return c;
}

// Appends the structures of layout l with width, height and framerate
// values w, h, rate (each fixed or a range, copied).
void append_layout(GstCaps* caps, const Layout& l, const GValue* w, const GValue* h, const GValue* rate,
                   const char* bayer) {
    auto add = [&](const char* media, const char* format) {
        GstStructure* s = gst_structure_new_empty(media);
        gst_structure_set_value(s, "framerate", rate);
        if (format) gst_structure_set(s, "format", G_TYPE_STRING, format, nullptr);
        gst_structure_set_value(s, "width", w);
        gst_structure_set_value(s, "height", h);
        gst_caps_append_structure(caps, s);
    };
    switch (l.format) {
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_RAW_D:
        if (l.pixel_bytes == 1) {
            add("video/x-bayer", bayer);
            add("video/x-raw", "GRAY8");
        } else {
            add("video/x-raw", "GRAY16_LE");
        }
        break;
    case FORMAT_MODE_MON:
    case FORMAT_MODE_MON_D:
        add("video/x-raw", l.pixel_bytes == 1 ? "GRAY8" : "GRAY16_LE");
        break;
    case FORMAT_MODE_YUV: add("video/x-raw", "YUY2"); break;
    case FORMAT_MODE_RGB: add("video/x-raw", "RGB16"); break;
    case FORMAT_MODE_JPG: add("image/jpeg", nullptr); break;
    default: break;
    }
}

// A side as a fixed value (fixed > 0) or the whole range, scaled by factor.
void side_value(GValue* v, Uint32 fixed, gint factor) {
    if (fixed) {
        g_value_init(v, G_TYPE_INT);
        g_value_set_int(v, gint(fixed) * factor);
    } else {
        g_value_init(v, GST_TYPE_INT_RANGE);
        gst_value_set_int_range(v, factor, kMaxSide * factor);
    }
}

// The rate rate_num/rate_den, or every rate from 0/1 (variable) up when
// rate_num is 0.
void rate_value(GValue* v, gint rate_num, gint rate_den) {
    if (rate_num > 0) {
        g_value_init(v, GST_TYPE_FRACTION);
        gst_value_set_fraction(v, rate_num, rate_den);
    } else {
        g_value_init(v, GST_TYPE_FRACTION_RANGE);
        gst_value_set_fraction_range_full(v, 0, 1, G_MAXINT, 1);
    }
}

GstCaps* layout_caps(const Layout& l, Uint32 width, Uint32 height, const char* bayer, gint rate_num = 0,
                     gint rate_den = 1) {
    GValue w = G_VALUE_INIT, h = G_VALUE_INIT, rate = G_VALUE_INIT;
    side_value(&w, width, row_factor(l.format));
    if (l.format == FORMAT_MODE_YUV && !width) gst_value_set_int_range_step(&w, 2, kMaxSide - 1, 2);
    side_value(&h, height, 1);
    rate_value(&rate, rate_num, rate_den);
    GstCaps* caps = gst_caps_new_empty();
    append_layout(caps, l, &w, &h, &rate, bayer);
    g_value_unset(&w);
    g_value_unset(&h);
    g_value_unset(&rate);
    return caps;
}

}  // namespace

std::vector<Layout> allowed_layouts(const CapsConstraints& c) {
    static const Layout kAll[] = {
        {FORMAT_MODE_RAW, 1}, {FORMAT_MODE_RAW, 2}, {FORMAT_MODE_YUV, 1},   {FORMAT_MODE_RGB, 1},
        {FORMAT_MODE_JPG, 1}, {FORMAT_MODE_MON, 1}, {FORMAT_MODE_MON, 2},   {FORMAT_MODE_RAW_D, 1},
        {FORMAT_MODE_RAW_D, 2}, {FORMAT_MODE_MON_D, 1}, {FORMAT_MODE_MON_D, 2},
    };
    std::vector<Layout> out;
    for (Layout l : kAll) {
        if (c.format < 0 && doubled(l.format)) continue;  // only when asked for by name
        if (c.format >= 0 && l.format != c.format) continue;
        const bool sized = l.format == FORMAT_MODE_RAW || l.format == FORMAT_MODE_MON || doubled(l.format);
        if (sized && c.pixel_bytes && l.pixel_bytes != c.pixel_bytes) continue;
        if (!sized && c.pixel_bytes) l.pixel_bytes = Uint8(c.pixel_bytes);
        out.push_back(l);
    }
    return out;
}

GstCaps* caps_for_constraints(const CapsConstraints& c) {
    GstCaps* caps = gst_caps_new_empty();
    for (const Layout& l : allowed_layouts(c))
        gst_caps_append(caps, layout_caps(l, c.width, c.height, c.bayer, c.rate_num, c.rate_den));
    return caps;
}

GstCaps* caps_for_config(const SenvoraCfg& cfg, const char* bayer) {
    return layout_caps({cfg.emImageFmtMode, cfg.u8PixelBytes}, cfg.u32Width, cfg.u32Height, bayer);
}

bool config_from_caps(const GstStructure* s, const CapsConstraints& c, SenvoraCfg* cfg) {
    gint w = 0, h = 0;
    if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h)) return false;
    GstCaps* asked = gst_caps_new_full(gst_structure_copy(s), nullptr);
    bool found = false;
    for (const Layout& l : allowed_layouts(c)) {
        GstCaps* offer = layout_caps(l, c.width, c.height, c.bayer, c.rate_num, c.rate_den);
        const bool fits = gst_caps_can_intersect(asked, offer);
        gst_caps_unref(offer);
        if (!fits) continue;
        const gint factor = row_factor(l.format);
        if (w % factor) continue;
        const gint boardWidth = w / factor;
        // YUY2 rows hold whole pixel pairs: GStreamer reads a pair's V for
        // the last pixel of an odd width, past a board's row.
        if (l.format == FORMAT_MODE_YUV && w % 2) continue;
        cfg->emImageFmtMode = l.format;
        cfg->u8PixelBytes = l.pixel_bytes;
        cfg->u8PixelBits = Uint8(8 * l.pixel_bytes);
        cfg->u32Width = Uint32(boardWidth);
        cfg->u32Height = Uint32(h);
        found = true;
        break;
    }
    gst_caps_unref(asked);
    return found;
}

// See caps_map.h.
SenvoraFrameLayout frame_layout(const SenvoraCfg& cfg) {
    SenvoraFrameLayout l{};
    l.u32Size = sizeof l;
    if (Senvora_frameLayout(&cfg, &l) != USB_CAMERA_NO_ERROR) {
        l = SenvoraFrameLayout{};
        l.u32Size = sizeof l;
    }
    return l;
}

// See caps_map.h: the delivered width of a frame one board pixel wide.
gint row_factor(format_mode f) {
    const SenvoraFrameLayout l = frame_layout(config_of({f, 1}, 1, 1));
    return l.u32Planes && l.u32Width ? gint(l.u32Width) : 1;
}

// See caps_map.h.
guint64 frame_bytes(const SenvoraCfg& cfg) {
    SenvoraCfg c = cfg;
    c.u32Size = 0;
    const SenvoraFrameLayout l = frame_layout(c);
    return l.u32Planes ? l.u32Length : 0;
}

const char* format_nick(format_mode f) {
    switch (f) {
    case FORMAT_MODE_RAW: return "raw";
    case FORMAT_MODE_RGB: return "rgb";
    case FORMAT_MODE_YUV: return "yuv";
    case FORMAT_MODE_JPG: return "jpeg";
    case FORMAT_MODE_MON: return "mono";
    case FORMAT_MODE_RAW_D: return "raw-double";
    case FORMAT_MODE_MON_D: return "mono-double";
    default: return "unknown";
    }
}

}  // namespace senvora_gst
