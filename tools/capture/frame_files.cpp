// Frames as files.
#include "frame_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "exit_codes.h"
#include "jpeg_codec.h"
#include "numbers.h"
#include "picture.h"
#include "png_encode.h"
#include "serial_text.h"

namespace tool {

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
            out += serialFileName(serial, true);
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

// Writes pic to path as PNG, or as JPEG of the given quality (16-bit
// samples narrowed to 8 by their significant bits). Returns false on
// failure.
bool writePicture(const std::string& path, Picture& pic, SaveAs save, int quality) {
    std::string bytes;
    if (save == SaveAs::Png) {
        if (!encodePng(pic, bytes)) return false;
    } else {
        narrowTo8(pic);
        if (!JpegCodec::forThread().encode(pic, quality, bytes, JpegCodec::Dct::Accurate)) return false;
    }
    return writeFile(path, reinterpret_cast<const Uint8*>(bytes.data()), bytes.size());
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
    Picture pic;
    framePicture(f.stImagePara, f.pu8ImageData, f.stImagePara.u32Size, pic);
    return writePicture(path, pic, save, quality);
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
