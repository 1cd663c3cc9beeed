// Frame to picture: display rendering with decimation and a simple
// demosaic, and full-frame histograms.
//
// Sample layouts are the tools' (picture.h); doubled formats hold two
// pictures side by side in each row.
#include "frame_image.h"

#include <algorithm>
#include <cstring>

#include "jpeg_codec.h"

namespace senvora_view {
namespace {

using tool::isColourPacked;
using tool::narrow8;
using tool::sample16;
using tool::sampleBits;

bool isRaw(int fmt) { return fmt == FORMAT_MODE_RAW || fmt == FORMAT_MODE_RAW_D; }

// The frame's bytes with at least expectedBytes() available: the frame's
// own buffer, or a zero-padded copy of a short frame.
const Uint8* paddedData(const FrameCopy& f, std::vector<Uint8>& scratch) {
    size_t need = expectedBytes(f.cfg);
    size_t have = std::min<size_t>(f.cfg.u32Size, f.data.size());
    if (have >= need) return f.data.data();
    scratch.assign(need, 0);
    if (have) std::memcpy(scratch.data(), f.data.data(), have);
    return scratch.data();
}

// Offsets of R and B in a 2x2 cell (G takes the other two).
struct Cell {
    int rx, ry, bx, by;
};
// Where R and B sit in the 2x2 cell of filter order b.
Cell cellOf(Bayer b) {
    switch (b) {
    case Bayer::GRBG: return {1, 0, 0, 1};
    case Bayer::GBRG: return {0, 1, 1, 0};
    case Bayer::BGGR: return {1, 1, 0, 0};
    default: return {0, 0, 1, 1};
    }
}

// Reads one sample of a grey or raw picture, as an 8-bit value or in its
// own range.
struct Sampler {
    const Uint8* d;
    int width;       // picture width in pixels
    int bpp;
    int shift;       // to 8 bits
    unsigned raw(int x, int y) const {
        size_t i = static_cast<size_t>(y) * width + x;
        return bpp == 2 ? sample16(d + 2 * i) : d[i];
    }
    Uint8 at8(int x, int y) const { return narrow8(raw(x, y), shift); }
};

// Demosaicked pixel at (x, y): the R, mean G and B of its 2x2 cell.
void cellRgb(const Sampler& s, const Cell& c, int x, int y, int height, bool eight, Uint8* out, unsigned* wide) {
    int cx = std::min(x & ~1, s.width - 2);
    int cy = std::min(y & ~1, height - 2);
    if (cx < 0) cx = 0;
    if (cy < 0) cy = 0;
    unsigned r = s.raw(cx + c.rx, cy + c.ry);
    unsigned b = s.raw(cx + c.bx, cy + c.by);
    unsigned g = (s.raw(cx + (1 - c.rx), cy + c.ry) + s.raw(cx + c.rx, cy + (1 - c.ry))) / 2;
    if (eight) {
        out[0] = narrow8(r, s.shift);
        out[1] = narrow8(g, s.shift);
        out[2] = narrow8(b, s.shift);
    } else {
        wide[0] = r;
        wide[1] = g;
        wide[2] = b;
    }
}

// The smallest whole factor that fits a pw x ph picture into maxW x maxH
// (0: no limit).
int fitFactor(int pw, int ph, int maxW, int maxH) {
    int k = 1;
    while ((maxW > 0 && (pw + k - 1) / k > maxW) || (maxH > 0 && (ph + k - 1) / k > maxH)) ++k;
    return k;
}

}  // namespace

// See the header. Any thread.
bool parseBayer(const std::string& t, Bayer& out) {
    if (t == "none") out = Bayer::None;
    else if (t == "rggb") out = Bayer::RGGB;
    else if (t == "grbg") out = Bayer::GRBG;
    else if (t == "gbrg") out = Bayer::GBRG;
    else if (t == "bggr") out = Bayer::BGGR;
    else return false;
    return true;
}

// The option's spelling of b. Any thread.
const char* bayerName(Bayer b) {
    switch (b) {
    case Bayer::None: return "none";
    case Bayer::RGGB: return "rggb";
    case Bayer::GRBG: return "grbg";
    case Bayer::GBRG: return "gbrg";
    case Bayer::BGGR: return "bggr";
    }
    return "none";
}

// See the header: the library's layout (two pictures of the doubled formats
// side by side). Any thread.
int pictureWidth(const SenvoraCfg& c) {
    int w = 0, h = 0;
    tool::pictureSize(c, w, h);
    return w > 0 ? w : static_cast<int>(c.u32Width);
}

// See the header. Any thread.
size_t expectedBytes(const SenvoraCfg& c) { return tool::pictureBytes(c); }

// See the header. The factor is the smallest whole number that makes the
// picture fit; each output pixel takes the source pixel at factor times its
// position (raw: that pixel's 2x2 cell).
bool renderFrame(const FrameCopy& f, Bayer bayer, int maxW, int maxH, Image8& out) {
    const SenvoraCfg& c = f.cfg;
    int fmt = c.emImageFmtMode;
    if (fmt == FORMAT_MODE_STATS) return false;
    if (fmt == FORMAT_MODE_JPG)
        return tool::JpegCodec::forThread().decode(f.data.data(), std::min<size_t>(f.cfg.u32Size, f.data.size()), maxW,
                                             maxH, out);
    int pw = pictureWidth(c), ph = static_cast<int>(c.u32Height);
    if (pw <= 0 || ph <= 0) return false;
    int k = fitFactor(pw, ph, maxW, maxH);
    int ow = (pw + k - 1) / k, oh = (ph + k - 1) / k;
    std::vector<Uint8> scratch;
    const Uint8* d = paddedData(f, scratch);
    bool colour = isColourPacked(fmt) || (isRaw(fmt) && bayer != Bayer::None && pw >= 2 && ph >= 2);
    out.width = ow;
    out.height = oh;
    out.channels = colour ? 3 : 1;
    out.wide = false;
    out.bits = 8;
    out.px.resize(static_cast<size_t>(ow) * oh * out.channels);
    Uint8* o = out.px.data();
    if (fmt == FORMAT_MODE_RGB) {
        for (int y = 0; y < oh; ++y) {
            const Uint8* row = d + static_cast<size_t>(y) * k * pw * 2;
            for (int x = 0; x < ow; ++x, o += 3) tool::rgb565ToRgb(row + static_cast<size_t>(x) * k * 2, o);
        }
        return true;
    }
    if (fmt == FORMAT_MODE_YUV) {
        for (int y = 0; y < oh; ++y) {
            const Uint8* row = d + static_cast<size_t>(y) * k * pw * 2;
            for (int x = 0; x < ow; ++x, o += 3) tool::yuyvToRgb(row, std::min(x * k, pw - 1), pw, o);
        }
        return true;
    }
    Sampler s{d, pw, c.u8PixelBytes == 2 ? 2 : 1, sampleBits(c) - 8};
    if (colour) {
        Cell cell = cellOf(bayer);
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x, o += 3) cellRgb(s, cell, x * k, y * k, ph, true, o, nullptr);
        return true;
    }
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) *o++ = s.at8(x * k, y * k);
    return true;
}

// See the header. Each output pixel takes the source pixel at the factor
// times its position, as renderFrame; its U and V are those of its YUYV
// pair (the last pixel of an odd row: U of its own pair, V of the pair
// before, as tool::yuyvToRgb reads them). Any thread.
bool yuyvPlanes(const FrameCopy& f, int maxW, int maxH, Yuv420& out) {
    const SenvoraCfg& c = f.cfg;
    if (c.emImageFmtMode != FORMAT_MODE_YUV) return false;
    int pw = pictureWidth(c), ph = static_cast<int>(c.u32Height);
    if (pw <= 0 || ph <= 0) return false;
    int k = fitFactor(pw, ph, maxW, maxH);
    int ow = (pw + k - 1) / k, oh = (ph + k - 1) / k;
    int cw = (ow + 1) / 2, ch = (oh + 1) / 2;
    std::vector<Uint8> scratch;
    const Uint8* d = paddedData(f, scratch);
    out.width = ow;
    out.height = oh;
    int yw = (ow + 1) & ~1, yh = (oh + 1) & ~1;  // whole 2x2 blocks
    out.y.resize(static_cast<size_t>(yw) * yh);
    out.cb.resize(static_cast<size_t>(cw) * ch);
    out.cr.resize(out.cb.size());
    Uint8* yo = out.y.data();
    Uint8 *uo = out.cb.data(), *vo = out.cr.data();
    // Plain strided loops for the pixels of whole pairs (the compiler
    // vectorises them); the rule for the rest.
    const size_t step = 2 * static_cast<size_t>(k);
    const int whole = pw >= 2 ? std::min(cw, (pw - 2) / (2 * k) + 1) : 0;  // chroma of complete pairs
    for (int oy = 0; oy < oh; ++oy) {
        const Uint8* row = d + static_cast<size_t>(oy) * k * pw * 2;
        for (int x = 0; x < ow; ++x) yo[x] = row[x * step];
        if (yw > ow) yo[ow] = yo[ow - 1];
        yo += yw;
        if (oy & 1) continue;
        for (int cx = 0; cx < whole; ++cx) {
            uo[cx] = row[2 * cx * step + 1];
            vo[cx] = row[2 * cx * step + 3];
        }
        for (int cx = whole; cx < cw; ++cx) {
            int x = std::min(2 * cx * k, pw - 1);
            const Uint8* pair = row + 4 * (x / 2);
            uo[cx] = pair[1];
            vo[cx] = (x / 2) * 2 + 1 < pw ? pair[3] : x >= 2 ? pair[-1] : 128;
        }
        uo += cw;
        vo += cw;
    }
    if (yh > oh) std::memcpy(yo, yo - yw, static_cast<size_t>(yw));
    return true;
}

// See the header. Colour pictures of packed formats are histogrammed after
// conversion to 8-bit RGB; grey and raw samples in their own range.
bool histogramOf(const FrameCopy& f, Bayer bayer, Histogram& h) {
    h = Histogram{};
    const SenvoraCfg& c = f.cfg;
    int fmt = c.emImageFmtMode;
    if (fmt == FORMAT_MODE_STATS) return false;
    int pw = pictureWidth(c), ph = static_cast<int>(c.u32Height);
    std::vector<Uint8> scratch;
    const Uint8* d = nullptr;
    bool colourRaw = isRaw(fmt) && bayer != Bayer::None && pw >= 2 && ph >= 2;
    uint64_t sum[3] = {0, 0, 0};
    uint64_t count[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) h.min[i] = UINT32_MAX;
    int shift = 0;
    auto add = [&](int ch, unsigned v) {
        h.bins[ch][v >> shift]++;
        h.min[ch] = std::min<uint32_t>(h.min[ch], v);
        h.max[ch] = std::max<uint32_t>(h.max[ch], v);
        sum[ch] += v;
        count[ch]++;
    };
    if (fmt == FORMAT_MODE_JPG || isColourPacked(fmt)) {
        Image8 img;
        if (!renderFrame(f, bayer, 0, 0, img)) return false;
        h.channels = img.channels;
        const Uint8* p = img.px.data();
        size_t n = static_cast<size_t>(img.width) * img.height;
        for (size_t i = 0; i < n; ++i)
            for (int ch = 0; ch < img.channels; ++ch) add(ch, *p++);
    } else {
        d = paddedData(f, scratch);
        int bits = sampleBits(c);
        h.range = 1u << bits;
        shift = bits - 8;
        Sampler s{d, pw, c.u8PixelBytes == 2 ? 2 : 1, shift};
        if (colourRaw) {
            h.channels = 3;
            Cell cell = cellOf(bayer);
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    int cx = x & 1, cy = y & 1;
                    int ch = (cx == cell.rx && cy == cell.ry) ? 0 : (cx == cell.bx && cy == cell.by) ? 2 : 1;
                    add(ch, s.raw(x, y));
                }
        } else {
            h.channels = 1;
            size_t n = static_cast<size_t>(pw) * ph;
            for (size_t i = 0; i < n; ++i) add(0, s.bpp == 2 ? sample16(d + 2 * i) : d[i]);
        }
    }
    static const char* const kRgb[3] = {"R", "G", "B"};
    for (int ch = 0; ch < h.channels; ++ch) {
        h.names[ch] = h.channels == 3 ? kRgb[ch] : "Y";
        h.mean[ch] = count[ch] ? static_cast<double>(sum[ch]) / count[ch] : 0;
        if (!count[ch]) h.min[ch] = 0;
    }
    return h.channels > 0;
}

}  // namespace senvora_view
