/* Frame sources of the emulated board: test patterns in every format, JPEG
 * frames, statistics frames and caller-supplied frames. */
#include "frame_source.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace senvora_emu {

namespace {

/* 5 x 7 glyphs of the digits 0..9, one byte per row, bit 4 = leftmost. */
const uint8_t kGlyphs[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

constexpr uint32_t kBoxDigits = 10;   /* room for any 32-bit number */
constexpr uint32_t kBoxTop = 2;       /* rows 0 and 1 stay gradient (row 0 holds the number) */

struct Rgb {
    uint8_t r, g, b;
};

/* Pixels per picture row: the doubled formats put two pictures side by side. */
uint32_t picture_columns(const FrameFormat& f) {
    return (f.format == FORMAT_MODE_RAW_D || f.format == FORMAT_MODE_MON_D) ? f.width * 2 : f.width;
}

/* Bytes per pixel in the frame's layout; 0 for formats without fixed layout
 * (JPG pictures are RGB888, 3). */
uint32_t layout_bytes(const FrameFormat& f) {
    switch (f.format) {
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_MON:
    case FORMAT_MODE_RAW_D:
    case FORMAT_MODE_MON_D:
        return f.pixel_bytes == 2 ? 2 : 1;
    case FORMAT_MODE_RGB:
    case FORMAT_MODE_YUV:
        return 2;
    case FORMAT_MODE_JPG:
        return 3;
    default:
        return 0;
    }
}

/* Background colour at picture column x (of `cols`), row y. The right-hand
 * picture of a doubled format runs the horizontal gradient the other way. */
Rgb gradient(uint32_t x, uint32_t y, const FrameFormat& f) {
    uint32_t w = f.width ? f.width : 1;
    bool right = x >= f.width;
    uint32_t px = right ? (2 * f.width - 1 - x) : x;
    uint32_t wd = w > 1 ? w - 1 : 1;
    uint32_t hd = f.height > 1 ? f.height - 1 : 1;
    Rgb c;
    c.r = static_cast<uint8_t>(px * 255u / wd);
    c.g = static_cast<uint8_t>(y * 255u / hd);
    c.b = static_cast<uint8_t>(255u - (px * 127u / wd + y * 128u / hd));
    if (right) c.g = static_cast<uint8_t>(255u - c.g);
    return c;
}

uint8_t luma(Rgb c) {
    return static_cast<uint8_t>((77u * c.r + 150u * c.g + 29u * c.b) >> 8);
}

uint16_t widen(uint8_t v, const FrameFormat& f) {
    uint32_t bits = f.pixel_bits ? f.pixel_bits : 16;
    if (bits > 16) bits = 16;
    uint32_t maxv = (1u << bits) - 1u;
    return static_cast<uint16_t>(v * maxv / 255u);
}

void put_sample(uint8_t* p, uint32_t bytes, uint8_t v, const FrameFormat& f) {
    if (bytes == 2) {
        uint16_t w = widen(v, f);
        p[0] = static_cast<uint8_t>(w & 0xFF);
        p[1] = static_cast<uint8_t>(w >> 8);
    } else {
        p[0] = v;
    }
}

/* Encodes pixels [x0, x1) of row y, colours from `colour(x)`, into `row`
 * (the frame row). YUV needs x0 and x1 even. */
template <typename ColourAt>
void encode_run(uint8_t* row, uint32_t x0, uint32_t x1, uint32_t y, const FrameFormat& f,
                ColourAt colour) {
    uint32_t bpp = layout_bytes(f);
    switch (f.format) {
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_RAW_D:
        for (uint32_t x = x0; x < x1; ++x) {
            Rgb c = colour(x);
            uint32_t px = x % (f.width ? f.width : 1);
            uint8_t v = (y & 1) == 0 ? ((px & 1) == 0 ? c.r : c.g) : ((px & 1) == 0 ? c.g : c.b);
            put_sample(row + x * bpp, bpp, v, f);
        }
        break;
    case FORMAT_MODE_MON:
    case FORMAT_MODE_MON_D:
        for (uint32_t x = x0; x < x1; ++x) put_sample(row + x * bpp, bpp, luma(colour(x)), f);
        break;
    case FORMAT_MODE_RGB:
        for (uint32_t x = x0; x < x1; ++x) {
            Rgb c = colour(x);
            uint16_t v = static_cast<uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
            row[x * 2] = static_cast<uint8_t>(v & 0xFF);
            row[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
        }
        break;
    case FORMAT_MODE_YUV:
        for (uint32_t x = x0; x < x1; x += 2) {
            Rgb a = colour(x);
            Rgb b = (x + 1 < x1) ? colour(x + 1) : a;
            int r = (a.r + b.r) / 2, g = (a.g + b.g) / 2, bl = (a.b + b.b) / 2;
            int u = 128 + ((-43 * r - 85 * g + 128 * bl) >> 8);
            int v = 128 + ((128 * r - 107 * g - 21 * bl) >> 8);
            uint8_t* p = row + x * 2;
            p[0] = luma(a);
            p[1] = static_cast<uint8_t>(u < 0 ? 0 : u > 255 ? 255 : u);
            if (x + 1 < x1) {
                p[2] = luma(b);
                p[3] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
        break;
    case FORMAT_MODE_JPG:
        for (uint32_t x = x0; x < x1; ++x) {
            Rgb c = colour(x);
            row[x * 3] = c.r;
            row[x * 3 + 1] = c.g;
            row[x * 3 + 2] = c.b;
        }
        break;
    default:
        break;
    }
}

/* Glyph scale: digits grow with the picture so they stay readable. */
uint32_t digit_scale(const FrameFormat& f) {
    uint32_t m = f.width < f.height ? f.width : f.height;
    uint32_t s = m / 80;
    return s ? s : 1;
}

/* Draws the box with `number` in decimal at picture column `left`, clipped
 * to the picture `left` .. `left + width`. */
void draw_number_box(uint8_t* frame, const FrameFormat& f, uint32_t left, uint32_t number) {
    uint32_t bpp = layout_bytes(f);
    uint32_t cols = picture_columns(f);
    uint32_t stride = cols * bpp;
    uint32_t s = digit_scale(f);
    char digits[16];
    int nd = std::snprintf(digits, sizeof digits, "%u", number);
    uint32_t box_w = (kBoxDigits * 6 + 2) * s;
    uint32_t box_h = (7 + 4) * s;
    uint32_t x_end = left + (box_w < f.width ? box_w : f.width);
    if (x_end & 1) --x_end; /* YUV works on pixel pairs */
    uint32_t y_end = kBoxTop + box_h;
    if (y_end > f.height) y_end = f.height;
    const size_t box_bytes = size_t(x_end > left ? x_end - left : 0) * bpp;
    for (uint32_t y = kBoxTop; y < y_end; ++y) {
        uint32_t gy = (y - kBoxTop) / s; /* glyph-space row inside the box, 0..10 */
        /* Rows of one glyph row that share their parity (the only part of y a
         * Bayer row depends on) are identical: copy the one two rows up. */
        if ((y - kBoxTop) % s >= 2) {
            uint8_t* dst = frame + size_t(y) * stride + size_t(left) * bpp;
            std::memcpy(dst, dst - 2 * size_t(stride), box_bytes);
            continue;
        }
        auto colour = [&](uint32_t x) -> Rgb {
            uint32_t gx = (x - left) / s; /* glyph-space column, 0.. */
            if (gy < 2 || gy >= 9 || gx < 1) return Rgb{0, 0, 0};
            uint32_t cell = (gx - 1) / 6, cx = (gx - 1) % 6;
            if (cell >= static_cast<uint32_t>(nd) || cx >= 5) return Rgb{0, 0, 0};
            uint8_t bits = kGlyphs[digits[cell] - '0'][gy - 2];
            bool on = (bits >> (4 - cx)) & 1;
            return on ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
        };
        encode_run(frame + size_t(y) * stride, left, x_end, y, f, colour);
    }
}

void render_background(const FrameFormat& f, std::vector<uint8_t>& out) {
    uint32_t bpp = layout_bytes(f);
    uint32_t cols = picture_columns(f);
    out.assign(static_cast<size_t>(cols) * f.height * bpp, 0);
    for (uint32_t y = 0; y < f.height; ++y)
        encode_run(out.data() + static_cast<size_t>(y) * cols * bpp, 0, cols, y, f,
                   [&](uint32_t x) { return gradient(x, y, f); });
}

/* Frame number and digits on top of a copy of the background. */
void stamp(const FrameFormat& f, uint8_t* frame, size_t len, uint32_t number) {
    if (f.width && f.height) {
        draw_number_box(frame, f, 0, number);
        if (picture_columns(f) != f.width) draw_number_box(frame, f, f.width, number);
    }
    for (size_t i = 0; i < 4 && i < len; ++i)
        frame[i] = static_cast<uint8_t>(number >> (24 - 8 * i));
}

}  // namespace

/* Accepted frame length of the format, in 64 bits. */
uint64_t frame_bytes(const FrameFormat& fmt) {
    uint64_t wh = static_cast<uint64_t>(fmt.width) * fmt.height;
    switch (fmt.format) {
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_MON:
    case FORMAT_MODE_JPG:
        return wh * fmt.pixel_bytes;
    case FORMAT_MODE_RGB:
    case FORMAT_MODE_YUV:
        return wh * 2;
    case FORMAT_MODE_RAW_D:
    case FORMAT_MODE_MON_D:
        return wh * fmt.pixel_bytes * 2;
    default:
        return 0;
    }
}

/* Renders the fixed gradient once; frames are a copy of it with their number
 * stamped on. */
PatternSource::PatternSource(const FrameFormat& fmt) : fmt_(fmt) {
    if (layout_bytes(fmt_)) render_background(fmt_, background_);
}

/* Frame `number` of the pattern; always succeeds (an empty frame for formats
 * without a layout). */
bool PatternSource::produce(uint32_t number, std::vector<uint8_t>& out, FrameKind& kind) {
    /* The stamp repaints every byte in which two frames differ, so the frame
     * this source made last into `out` needs only a new stamp. */
    const bool reuse = !out.empty() && out.size() == background_.size() && out.data() == last_;
    if (!reuse) out.assign(background_.begin(), background_.end());
    stamp(fmt_, out.data(), out.size(), number);
    last_ = out.data();
    kind = FrameKind::Image;
    return true;
}

/* Exact bytes of pattern frame `number`; empty for JPG and formats without
 * a fixed layout. */
std::vector<uint8_t> pattern_frame(const FrameFormat& fmt, uint32_t number) {
    std::vector<uint8_t> out;
    if (fmt.format == FORMAT_MODE_JPG || layout_bytes(fmt) == 0) return out;
    PatternSource src(fmt);
    FrameKind k;
    src.produce(number, out, k);
    return out;
}

/* Big-endian number in the first four bytes; 0 when fewer are given. */
uint32_t pattern_frame_number(const uint8_t* data, size_t len) {
    if (!data || len < 4) return 0;
    return (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
           (static_cast<uint32_t>(data[2]) << 8) | data[3];
}

namespace {

/* libjpeg error handling without exit(): errors long-jump back to the caller,
 * warnings are counted. */
struct JpegErr {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpeg_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr cinfo, int level) {
    if (level < 0) cinfo->err->num_warnings++;
}

/* Runs the compressor; only plain data crosses the setjmp, the result is
 * copied out after libjpeg's buffer is released. */
bool compress(const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
              unsigned char** mem, unsigned long* size) {
    jpeg_compress_struct cinfo;
    JpegErr err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    err.mgr.emit_message = jpeg_quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, mem, size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(cinfo.next_scanline) * width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

/* Compresses an RGB888 picture. Returns true with the JPEG in `out`, false
 * with `out` empty when libjpeg fails (e.g. a zero dimension). */
bool encode_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
                 std::vector<uint8_t>& out) {
    out.clear();
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    bool ok = width && height && compress(rgb, width, height, quality, &mem, &size);
    if (ok) out.assign(mem, mem + size);
    std::free(mem);
    return ok;
}

/* Decodes a whole JPEG. True with its dimensions and components when it
 * decodes without error or warning (a missing end marker is a warning). */
bool decode_jpeg_info(const uint8_t* data, size_t len, uint32_t& width, uint32_t& height,
                      int& components) {
    if (!data || len < 4) return false;
    jpeg_decompress_struct cinfo;
    JpegErr err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    err.mgr.emit_message = jpeg_quiet;
    unsigned char* row = nullptr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(row);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(data), static_cast<unsigned long>(len));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    row = static_cast<unsigned char*>(
        std::malloc(static_cast<size_t>(cinfo.output_width) * cinfo.output_components));
    if (!row) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row;
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    width = cinfo.output_width;
    height = cinfo.output_height;
    components = cinfo.output_components;
    bool clean = err.mgr.num_warnings == 0;
    jpeg_destroy_decompress(&cinfo);
    std::free(row);
    return clean;
}

/* The RGB pattern picture is rendered once; frames restamp the number. */
JpegSource::JpegSource(const FrameFormat& fmt, const JpegOptions& opt) : fmt_(fmt), opt_(opt) {
    fmt_.format = FORMAT_MODE_JPG;
    render_background(fmt_, rgb_);
}

/* Frame `number`: filler, the compressed picture, filler. False when the
 * picture cannot be compressed (zero dimension). */
bool JpegSource::produce(uint32_t number, std::vector<uint8_t>& out, FrameKind& kind) {
    std::vector<uint8_t> pic(rgb_);
    stamp(fmt_, pic.data(), 0, number); /* digits only: the number bytes would be JPEG noise */
    std::vector<uint8_t> jpg;
    if (!encode_jpeg(pic.data(), fmt_.width, fmt_.height, opt_.quality, jpg)) return false;
    out.assign(opt_.lead_filler, opt_.filler_byte);
    out.insert(out.end(), jpg.begin(), jpg.end());
    out.insert(out.end(), opt_.trail_filler, opt_.filler_byte);
    kind = FrameKind::Image;
    return true;
}

StatsSource::StatsSource(uint32_t size) : size_(size) {}

/* Statistics frame `number`; always succeeds. */
bool StatsSource::produce(uint32_t number, std::vector<uint8_t>& out, FrameKind& kind) {
    out.resize(size_);
    for (uint32_t i = 0; i < size_; ++i) out[i] = static_cast<uint8_t>(number + i);
    const uint8_t head[8] = {'S',
                             'T',
                             'A',
                             'T',
                             static_cast<uint8_t>(number >> 24),
                             static_cast<uint8_t>(number >> 16),
                             static_cast<uint8_t>(number >> 8),
                             static_cast<uint8_t>(number)};
    std::memcpy(out.data(), head, size_ < 8 ? size_ : 8);
    kind = FrameKind::Statistics;
    return true;
}

/* Exact bytes of statistics frame `number` of a StatsSource(size). */
std::vector<uint8_t> stats_frame(uint32_t size, uint32_t number) {
    std::vector<uint8_t> out;
    FrameKind k;
    StatsSource(size).produce(number, out, k);
    return out;
}

/* Appends a frame to the queue. */
void CallerSource::push(std::vector<uint8_t> bytes, FrameKind kind) {
    queue_.push_back(Item{std::move(bytes), kind});
}

/* Takes the oldest queued frame; false when the queue is empty. */
bool CallerSource::produce(uint32_t, std::vector<uint8_t>& out, FrameKind& kind) {
    if (queue_.empty()) return false;
    out.swap(queue_.front().bytes);
    kind = queue_.front().kind;
    queue_.pop_front();
    return true;
}

}  // namespace senvora_emu
