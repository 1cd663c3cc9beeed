// PNG snapshots: the frame's picture through the tools' PNG writer.
#include "png_writer.h"

#include <algorithm>

#include "png_encode.h"

namespace senvora_view {

// See the header. Missing bytes of a short frame are written as 0.
bool framePng(const FrameCopy& f, std::string& out) {
    int fmt = f.cfg.emImageFmtMode;
    if (fmt == FORMAT_MODE_STATS) return false;
    tool::Picture pic;
    if (fmt == FORMAT_MODE_JPG) {
        if (!renderFrame(f, Bayer::None, 0, 0, pic)) return false;
    } else {
        tool::framePicture(f.cfg, f.data.data(), std::min<size_t>(f.cfg.u32Size, f.data.size()), pic);
    }
    return tool::encodePng(pic, out);
}

}  // namespace senvora_view
