/* Caps of the board configurations, and the configuration a caps structure
 * asks for. One rule in both directions: a configuration's caps are
 * generated from the table in caps_map.cpp, and caps are read back by
 * finding the configuration whose caps contain them. */
#ifndef SENVORA_GST_CAPS_MAP_H
#define SENVORA_GST_CAPS_MAP_H

#include <gst/gst.h>

#include <vector>

#include "SenvoraLib.h"
#include "common.h"
#include "numbers.h"

namespace senvora_gst {

/* An image format and pixel width the element can configure. */
struct Layout {
    format_mode format;
    Uint8 pixel_bytes;
};

/* What the element's properties pin down; 0 / negative = open to negotiation. */
struct CapsConstraints {
    int format = -1;          /* a format_mode, or -1 */
    Uint32 pixel_bytes = 0;   /* 1, 2, or 0 */
    Uint32 width = 0;         /* pixels of the board's frame, or 0 */
    Uint32 height = 0;
    const char* bayer = tool::kDefaultBayerOrder; /* the pattern RAW 8-bit frames are offered with */
    gint rate_num = 0;        /* a fixed frame rate rate_num/rate_den, or 0: any rate */
    gint rate_den = 1;
};

/* The layouts the constraints allow, in the order of preference (RAW 8-bit
 * first: what boards send unless told otherwise). */
std::vector<Layout> allowed_layouts(const CapsConstraints& c);

/* Caps of every layout allowed, with the size and the frame rate fixed
 * where the constraints fix them and ranges otherwise (the rate's range
 * starts at 0/1, variable). */
GstCaps* caps_for_constraints(const CapsConstraints& c);

/* The caps of one configuration (its layout and size), fixed apart from
 * the choice between Bayer and GRAY8 for RAW 8-bit and the frame rate. */
GstCaps* caps_for_config(const SenvoraCfg& cfg, const char* bayer);

/* Reads the fixed caps structure s back into the configuration it stands
 * for among the layouts the constraints allow: format, pixel bytes, width
 * and height of *cfg are set (the board's width: half the caps' width for
 * the doubled formats). Returns false when no allowed layout produces s. */
bool config_from_caps(const GstStructure* s, const CapsConstraints& c, SenvoraCfg* cfg);

/* The library's layout of a frame of cfg (Senvora_frameLayout): delivered
 * width and height, bytes per pixel, row stride, pictures side by side;
 * u32Planes 0 for a format without pixel layout (JPEG). */
SenvoraFrameLayout frame_layout(const SenvoraCfg& cfg);

/* Delivered pixels per row for each pixel of the board's width: 2 for the
 * doubled formats (two pictures side by side), else 1. */
gint row_factor(format_mode f);

/* Bytes of one frame of a fixed-length configuration; 0 for JPEG. */
guint64 frame_bytes(const SenvoraCfg& cfg);

/* The name of a format, as the format property spells it ("raw", "yuv", ...). */
const char* format_nick(format_mode f);

}  // namespace senvora_gst

#endif
