// JPEG encoding of preview pictures and decoding of JPEG-format frames,
// through TurboJPEG. One codec per thread: TurboJPEG handles are not shared.
#ifndef SENVORA_VIEW_JPEG_CODEC_H
#define SENVORA_VIEW_JPEG_CODEC_H

#include <cstddef>
#include <string>

#include <turbojpeg.h>

#include "frame_image.h"

namespace senvora_view {

class JpegCodec {
public:
    JpegCodec();
    ~JpegCodec();
    JpegCodec(const JpegCodec&) = delete;
    JpegCodec& operator=(const JpegCodec&) = delete;

    // Compresses img (grey or RGB) at quality into out. False on failure.
    bool encode(const Image8& img, int quality, std::string& out);
    // Decodes a JPEG to RGB, scaled down by TurboJPEG's factors (1/2, 1/4,
    // 1/8) while larger than maxW x maxH (0: full size). False when it is
    // not a decodable JPEG.
    bool decode(const unsigned char* data, size_t len, int maxW, int maxH, Image8& out);

    // The calling thread's codec.
    static JpegCodec& forThread();

private:
    tjhandle enc_;
    tjhandle dec_;
};

}  // namespace senvora_view

#endif
