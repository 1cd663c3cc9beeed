// Frames as files.
#include "frame_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <jpeglib.h>
#include <png.h>

#include "messages.h"
#include "numbers.h"

namespace tool {

// A text the board gave (its serial) made safe as part of a file name:
// characters other than letters, digits, '-', '_' and '.' (so '/' and NUL)
// become '_', and so do leading dots, so the field is never ".", ".." or a
// hidden name. A board cannot steer the output out of its directory.
std::string boardField(const std::string& text) {
    std::string out;
    bool leading = true;
    for (char ch : text) {
        bool keep = std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.';
        if (ch == '.' && leading) keep = false;
        if (ch != '.') leading = false;
        out += keep ? ch : '_';
    }
    return out;
}

// Expands the file-name pattern for one frame. Returns false after printing
// the problem when the pattern has an unknown field.
bool expandPattern(const std::string& pat, long index, const std::string& serial, Uint64 time,
                   const SenvoraCfg& c, const char* ext, std::string& out) {
    out.clear();
    for (size_t i = 0; i < pat.size(); ++i) {
        char ch = pat[i];
        if (ch == '}' && i + 1 < pat.size() && pat[i + 1] == '}') {
            out += '}';
            ++i;
            continue;
        }
        if (ch != '{') {
            out += ch;
            continue;
        }
        if (i + 1 < pat.size() && pat[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        size_t close = pat.find('}', i);
        if (close == std::string::npos) {
            fail("output pattern '%s': '{' without '}'", pat.c_str());
            return false;
        }
        std::string field = pat.substr(i + 1, close - i - 1);
        std::string spec;
        size_t colon = field.find(':');
        if (colon != std::string::npos) {
            spec = field.substr(colon + 1);
            field = field.substr(0, colon);
        }
        int width = 0;
        bool zero = false;
        if (!spec.empty()) {
            long long w = 0;
            zero = spec[0] == '0';
            if (!parseNumber(spec, 0, 20, w)) {
                fail("output pattern '%s': bad width ':%s'", pat.c_str(), spec.c_str());
                return false;
            }
            width = static_cast<int>(w);
        }
        char buf[64];
        const char* fmt = zero ? "%0*llu" : "%*llu";
        if (field == "index") {
            std::snprintf(buf, sizeof buf, fmt, width, static_cast<unsigned long long>(index));
            out += buf;
        } else if (field == "time") {
            std::snprintf(buf, sizeof buf, fmt, width, static_cast<unsigned long long>(time));
            out += buf;
        } else if (field == "width" || field == "height") {
            std::snprintf(buf, sizeof buf, fmt, width,
                          static_cast<unsigned long long>(field == "width" ? c.u32Width : c.u32Height));
            out += buf;
        } else if (field == "serial") {
            out += boardField(serial);
        } else if (field == "ext") {
            out += ext;
        } else {
            fail("output pattern '%s': unknown field '{%s}' (fields: index, serial, time, width, height, ext)",
                 pat.c_str(), field.c_str());
            return false;
        }
        i = close;
    }
    return true;
}


namespace {

// Writes len bytes to a new file at path. Returns false when it cannot be
// created or written (errno tells why).
bool writeFile(const std::string& path, const Uint8* data, size_t len) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, len, f) == len;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

// A frame turned into an image: 8- or 16-bit grey, or 8-bit RGB.
struct Image {
    Uint32 width = 0, height = 0;
    int channels = 1;            // 1 grey, 3 RGB
    bool wide = false;           // 16-bit grey samples (host order) in px16
    std::vector<Uint8> px8;
    std::vector<uint16_t> px16;
    int bits = 8;                // significant bits of the 16-bit samples
};

Uint8 clamp8(int v) { return static_cast<Uint8>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Builds an image from a frame's bytes. 16-bit samples are taken low byte
// first; RGB frames are RGB565, YUV frames YUYV 4:2:2; the double formats
// become an image twice as high. The frame's valid bytes are copied into a
// zero-filled buffer of the expected length, so a short frame (force-read)
// never makes the conversion read past what the board delivered.
void frameToImage(const SenvoraOutData& f, Image& img) {
    const SenvoraCfg& c = f.stImagePara;
    size_t w = c.u32Width, h = c.u32Height, bpp = c.u8PixelBytes == 2 ? 2 : 1;
    int fmt = c.emImageFmtMode;
    if (fmt == FORMAT_MODE_RAW_D || fmt == FORMAT_MODE_MON_D) h *= 2;
    size_t need = (fmt == FORMAT_MODE_RGB || fmt == FORMAT_MODE_YUV) ? w * h * 2 : w * h * bpp;
    std::vector<Uint8> src(need, 0);
    std::memcpy(src.data(), f.pu8ImageData, std::min<size_t>(need, c.u32Size));
    img.width = static_cast<Uint32>(w);
    img.height = static_cast<Uint32>(h);
    if (fmt == FORMAT_MODE_RGB) {
        img.channels = 3;
        img.px8.resize(w * h * 3);
        for (size_t i = 0; i < w * h; ++i) {
            unsigned p = src[2 * i] | (src[2 * i + 1] << 8);
            img.px8[3 * i] = static_cast<Uint8>(((p >> 11) & 0x1F) * 255 / 31);
            img.px8[3 * i + 1] = static_cast<Uint8>(((p >> 5) & 0x3F) * 255 / 63);
            img.px8[3 * i + 2] = static_cast<Uint8>((p & 0x1F) * 255 / 31);
        }
    } else if (fmt == FORMAT_MODE_YUV) {
        img.channels = 3;
        img.px8.resize(w * h * 3);
        // Pairs start at each row's first pixel; the last pixel of an odd
        // width has Y and U only and takes the V of the pair before it.
        for (size_t i = 0; i < w * h; ++i) {
            size_t x = i % w, rowStart = i - x;
            size_t pair = rowStart + (x & ~static_cast<size_t>(1));
            int y = src[2 * i];
            int u = src[2 * pair + 1] - 128;
            int v = (x | 1) < w ? src[2 * pair + 3] - 128 : x >= 2 ? src[2 * pair - 1] - 128 : 0;
            img.px8[3 * i] = clamp8(y + (1436 * v >> 10));
            img.px8[3 * i + 1] = clamp8(y - ((352 * u + 731 * v) >> 10));
            img.px8[3 * i + 2] = clamp8(y + (1815 * u >> 10));
        }
    } else if (bpp == 2) {
        img.wide = true;
        img.bits = c.u8PixelBits > 8 && c.u8PixelBits <= 16 ? c.u8PixelBits : 16;
        img.px16.resize(w * h);
        for (size_t i = 0; i < w * h; ++i) img.px16[i] = static_cast<uint16_t>(src[2 * i] | (src[2 * i + 1] << 8));
    } else {
        img.px8 = std::move(src);
    }
}

// Writes img as a PNG file. Returns false on failure.
bool writePng(const std::string& path, const Image& img) {
    png_image p;
    std::memset(&p, 0, sizeof p);
    p.version = PNG_IMAGE_VERSION;
    p.width = img.width;
    p.height = img.height;
    if (img.wide) {
        p.format = PNG_FORMAT_LINEAR_Y;
        return png_image_write_to_file(&p, path.c_str(), 0, img.px16.data(), 0, nullptr) != 0;
    }
    p.format = img.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    return png_image_write_to_file(&p, path.c_str(), 0, img.px8.data(), 0, nullptr) != 0;
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg's error exit: back to compressJpeg's setjmp.
void jpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Compresses 8-bit rows into a malloc'ed buffer. Kept free of C++ objects
// with destructors because libjpeg errors return here through longjmp.
bool compressJpeg(const Uint8* rows, Uint32 width, Uint32 height, int channels, int quality,
                  unsigned char** out, unsigned long* outLen) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, outLen);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rows + static_cast<size_t>(cinfo.next_scanline) * width * channels);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// Writes img as a JPEG file of the given quality (16-bit samples narrowed
// to 8 by their significant bits). Returns false on failure.
bool writeJpeg(const std::string& path, const Image& img, int quality) {
    std::vector<Uint8> narrow;
    const Uint8* rows = img.px8.data();
    if (img.wide) {
        narrow.resize(img.px16.size());
        int shift = img.bits - 8;
        for (size_t i = 0; i < narrow.size(); ++i) {
            unsigned v = img.px16[i] >> shift;
            narrow[i] = static_cast<Uint8>(v > 255 ? 255 : v);
        }
        rows = narrow.data();
    }
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    bool ok = compressJpeg(rows, img.width, img.height, img.channels, quality, &buf, &len) &&
              writeFile(path, buf, len);
    std::free(buf);
    return ok;
}


}  // namespace

// The extension a frame is saved with.
const char* extensionFor(SaveAs save, int fmt) {
    if (fmt == FORMAT_MODE_JPG) return "jpg";
    if (fmt == FORMAT_MODE_STATS || save == SaveAs::Raw) return "raw";
    return save == SaveAs::Jpeg ? "jpg" : "png";
}

// Saves one frame under path. JPEG frames and statistics frames are written
// as they came; the others as raw bytes, PNG or JPEG.
bool saveFrame(const std::string& path, const SenvoraOutData& f, SaveAs save, int quality) {
    int fmt = f.stImagePara.emImageFmtMode;
    if (fmt == FORMAT_MODE_JPG || fmt == FORMAT_MODE_STATS || save == SaveAs::Raw)
        return writeFile(path, f.pu8ImageData, f.stImagePara.u32Size);
    Image img;
    frameToImage(f, img);
    return save == SaveAs::Png ? writePng(path, img) : writeJpeg(path, img, quality);
}

namespace {

std::FILE* g_frameStream = nullptr;  // the original standard output, for -o -

}  // namespace

bool reserveStdoutForFrames() {
    int fd = dup(STDOUT_FILENO);
    if (fd < 0) return false;
    g_frameStream = fdopen(fd, "wb");
    if (g_frameStream == nullptr) {
        close(fd);
        return false;
    }
    std::fflush(stdout);
    return dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
}

bool writeFrameStream(const Uint8* data, size_t len) {
    if (g_frameStream == nullptr) {
        errno = EBADF;
        return false;
    }
    return std::fwrite(data, 1, len, g_frameStream) == len && std::fflush(g_frameStream) == 0;
}

}  // namespace tool
