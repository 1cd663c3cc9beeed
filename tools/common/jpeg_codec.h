// JPEG encoding of pictures (the viewer's preview, the capture tool's JPEG
// files) and decoding of JPEG-format frames, through TurboJPEG. One codec
// per thread: TurboJPEG handles are not shared.
#ifndef SENVORA_TOOLS_JPEG_CODEC_H
#define SENVORA_TOOLS_JPEG_CODEC_H

#include <cstddef>
#include <string>

#include <turbojpeg.h>

#include "picture.h"

namespace tool {

class JpegCodec {
public:
    JpegCodec();
    ~JpegCodec();
    JpegCodec(const JpegCodec&) = delete;
    JpegCodec& operator=(const JpegCodec&) = delete;

    // How a picture is compressed: quickly (a live preview) or with the
    // accurate transform (a file to keep).
    enum class Dct { Fast, Accurate };
    // Compresses img (8-bit grey or RGB) at quality into out. False on
    // failure or for a 16-bit picture (narrowTo8 it first).
    bool encode(const Picture& img, int quality, std::string& out, Dct dct = Dct::Fast);
    // Compresses a 4:2:0 picture given as planes of whole 2x2 blocks (Y:
    // width and height rounded up to even; Cb, Cr: half of those; rows
    // packed) at quality into
    // out, with the fast transform. A YUV frame's preview so skips the
    // round trip through RGB. False on failure.
    bool encodeYuv420(const unsigned char* y, const unsigned char* cb, const unsigned char* cr, int width,
                      int height, int quality, std::string& out);
    // Decodes a JPEG to RGB, scaled down by TurboJPEG's factors (1/2, 1/4,
    // 1/8) while larger than maxW x maxH (0: full size). False when it is
    // not a decodable JPEG.
    bool decode(const unsigned char* data, size_t len, int maxW, int maxH, Picture& out);

    // The calling thread's codec.
    static JpegCodec& forThread();

private:
    tjhandle enc_;
    tjhandle dec_;
};

}  // namespace tool

#endif
