// TurboJPEG wrapper: one compressor and one decompressor per thread.
#include "jpeg_codec.h"

namespace tool {

// Creates both TurboJPEG handles; a handle that cannot be made stays null
// and its calls then fail. The owning thread.
JpegCodec::JpegCodec() : enc_(tjInitCompress()), dec_(tjInitDecompress()) {}

// Releases both TurboJPEG handles. The owning thread.
JpegCodec::~JpegCodec() {
    if (enc_) tjDestroy(enc_);
    if (dec_) tjDestroy(dec_);
}

// Returns the calling thread's codec, created on first use.
JpegCodec& JpegCodec::forThread() {
    thread_local JpegCodec codec;
    return codec;
}

// Compresses img into out (4:2:0 for colour). Returns false when the codec
// could not be created, the picture is 16-bit or TurboJPEG fails. Any
// thread, own codec.
bool JpegCodec::encode(const Picture& img, int quality, std::string& out, Dct dct) {
    if (!enc_ || img.width <= 0 || img.height <= 0 || img.wide) return false;
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    int pf = img.channels == 3 ? TJPF_RGB : TJPF_GRAY;
    int samp = img.channels == 3 ? TJSAMP_420 : TJSAMP_GRAY;
    int rc = tjCompress2(enc_, img.px.data(), img.width, 0, img.height, pf, &buf, &len, samp, quality,
                         dct == Dct::Fast ? TJFLAG_FASTDCT : TJFLAG_ACCURATEDCT);
    if (rc == 0) out.assign(reinterpret_cast<const char*>(buf), len);
    tjFree(buf);
    return rc == 0;
}

// Compresses the three planes into out (see the header). Returns false when
// the codec could not be created or TurboJPEG fails. Any thread, own codec.
bool JpegCodec::encodeYuv420(const unsigned char* y, const unsigned char* cb, const unsigned char* cr, int width,
                             int height, int quality, std::string& out) {
    if (!enc_ || width <= 0 || height <= 0) return false;
    const unsigned char* planes[3] = {y, cb, cr};
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    int rc = tjCompressFromYUVPlanes(enc_, planes, width, nullptr, height, TJSAMP_420, &buf, &len, quality,
                                     TJFLAG_FASTDCT);
    if (rc == 0) out.assign(reinterpret_cast<const char*>(buf), len);
    tjFree(buf);
    return rc == 0;
}

// Decodes data to RGB at the largest of 1, 1/2, 1/4, 1/8 that fits maxW x
// maxH (the smallest when none fits). Returns false when data is not a JPEG
// TurboJPEG can decode. Any thread, own codec.
bool JpegCodec::decode(const unsigned char* data, size_t len, int maxW, int maxH, Picture& out) {
    if (!dec_ || len == 0) return false;
    int w = 0, h = 0, subsamp = 0, cs = 0;
    if (tjDecompressHeader3(dec_, data, static_cast<unsigned long>(len), &w, &h, &subsamp, &cs) != 0) return false;
    int sw = w, sh = h;
    for (int denom = 1; denom <= 8; denom *= 2) {
        sw = (w + denom - 1) / denom;
        sh = (h + denom - 1) / denom;
        if ((maxW <= 0 || sw <= maxW) && (maxH <= 0 || sh <= maxH)) break;
    }
    out.wide = false;
    out.bits = 8;
    out.px16.clear();
    out.width = sw;
    out.height = sh;
    out.channels = 3;
    out.px.resize(static_cast<size_t>(sw) * sh * 3);
    return tjDecompress2(dec_, data, static_cast<unsigned long>(len), out.px.data(), sw, 0, sh, TJPF_RGB,
                         TJFLAG_FASTDCT) == 0;
}

}  // namespace tool
