// The element's shared defaults and names; see src_state.h.
#include "src_state.h"

#include <cstring>

#include "numbers.h"

namespace senvora_gst {

const char* const kBayerNames[4] = {"grbg", "rggb", "bggr", "gbrg"};

// The shared image defaults, once.
const SenvoraCfg& defaults() {
    static const SenvoraCfg c = [] {
        SenvoraCfg d{};
        tool::setImageDefaults(d);
        return d;
    }();
    return c;
}

// The index of the shared default order among kBayerNames.
int default_bayer() {
    for (int i = 0; i < int(G_N_ELEMENTS(kBayerNames)); i++)
        if (std::strcmp(kBayerNames[i], tool::kDefaultBayerOrder) == 0) return i;
    return 0;
}

// The library's text of the status and its number.
std::string status_name(Uint32 status) {
    char hex[16];
    g_snprintf(hex, sizeof hex, "0x%04X", status);
    return std::string(Senvora_statusText(status)) + " (" + hex + ")";
}

// Format, sizes, colour filter order and rate as the properties set them.
CapsConstraints Settings::constraints() const {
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

}  // namespace senvora_gst
