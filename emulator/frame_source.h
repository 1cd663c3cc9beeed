/* Frame sources of the emulated board: what the sensor "sees".
 *
 * A source produces the bytes of one frame at a time (the image as the board
 * would send it, before any stream framing). Sources are pure code: no USB,
 * no threads, no locks. One source belongs to one Stream (stream.h) and is
 * used from one thread at a time. */
#ifndef SENVORA_EMU_FRAME_SOURCE_H
#define SENVORA_EMU_FRAME_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common.h"

namespace senvora_emu {

/* Geometry and format of the frames, in the terms of SenvoraCfg. */
struct FrameFormat {
    uint32_t width = 640;
    uint32_t height = 480;
    uint8_t pixel_bytes = 1;          /* 1 or 2 (RAW, MON and their doubled forms) */
    uint8_t pixel_bits = 0;           /* significant bits of 2-byte samples; 0: 8 x pixel_bytes */
    format_mode format = FORMAT_MODE_RAW;
};

/* Bytes of one frame of this format as the library accepts it: W x H x B for
 * RAW and MON, W x H x 2 for RGB and YUV, W x H x B x 2 for RAW_D and MON_D,
 * W x H x B for JPG (the library's slot size; JPEG frames vary), 0 for any other
 * value. Computed in 64 bits. */
uint64_t frame_bytes(const FrameFormat& fmt);

/* What a source says about the frame it produced. */
enum class FrameKind : uint8_t {
    Image = 0,      /* an image frame: marker byte 11 = 0 */
    Statistics = 1  /* a statistics frame: marker byte 11 != 0 */
};

/* Base of all sources. */
class FrameSource {
public:
    virtual ~FrameSource() = default;
    /* Produces frame number `number` (0, 1, 2, ... in the order frames are
     * started) into `out` (resized as needed). `out` is either empty or holds,
     * unchanged, the frame this source produced into it last, which the
     * source may build on. Returns false when the source has no frame to give (an
     * empty caller queue); `out` is then unchanged. */
    virtual bool produce(uint32_t number, std::vector<uint8_t>& out, FrameKind& kind) = 0;
};

/* Test-pattern source for every format (RAW 8/16-bit Bayer RGGB, RGB565,
 * YUYV, mono 8/16-bit, the doubled formats as two images side by side).
 * Frame N carries N as a big-endian 32-bit number in its first 4 bytes and
 * N in decimal digits drawn into the picture near its top left corner; the
 * rest of the picture is a fixed gradient. For FORMAT_MODE_JPG it makes the
 * RGB picture of the same pattern (use JpegSource for JPEG bytes). */
class PatternSource : public FrameSource {
public:
    explicit PatternSource(const FrameFormat& fmt);
    bool produce(uint32_t number, std::vector<uint8_t>& out, FrameKind& kind) override;

private:
    FrameFormat fmt_;
    std::vector<uint8_t> background_;
    const uint8_t* last_ = nullptr; /* the buffer of the last frame made */
};

/* The exact bytes of pattern frame `number` for `fmt`, as PatternSource makes
 * them (and so as the library should deliver them). Empty for formats
 * without a fixed length (JPG, STATS). */
std::vector<uint8_t> pattern_frame(const FrameFormat& fmt, uint32_t number);

/* The frame number carried in the first 4 bytes of a pattern frame; 0 when
 * `len` is below 4. */
uint32_t pattern_frame_number(const uint8_t* data, size_t len);

/* JPEG source (libjpeg-turbo): each frame is the RGB pattern picture of
 * PatternSource (width x height, digits included) compressed at `quality`,
 * with `lead_filler` bytes of `filler_byte` before the start-of-image marker
 * and `trail_filler` bytes after the end-of-image marker. */
struct JpegOptions {
    int quality = 80;
    uint32_t lead_filler = 0;
    uint32_t trail_filler = 0;
    uint8_t filler_byte = 0x00;
};
class JpegSource : public FrameSource {
public:
    JpegSource(const FrameFormat& fmt, const JpegOptions& opt);
    bool produce(uint32_t number, std::vector<uint8_t>& out, FrameKind& kind) override;

private:
    FrameFormat fmt_;
    JpegOptions opt_;
    std::vector<uint8_t> rgb_;
};

/* Compresses a width x height RGB888 picture to JPEG; returns false (and
 * leaves `out` empty) when libjpeg reports an error. */
bool encode_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
                 std::vector<uint8_t>& out);

/* Decodes a JPEG with libjpeg-turbo: true and the picture's dimensions and
 * component count when the data is a complete, decodable JPEG. */
bool decode_jpeg_info(const uint8_t* data, size_t len, uint32_t& width, uint32_t& height,
                      int& components);

/* Statistics source: every frame is a statistics frame of `size` bytes:
 * "STAT", the frame number big-endian in bytes 4..7, then bytes
 * (number + i) & 0xFF. */
class StatsSource : public FrameSource {
public:
    explicit StatsSource(uint32_t size);
    bool produce(uint32_t number, std::vector<uint8_t>& out, FrameKind& kind) override;

private:
    uint32_t size_;
};

/* The exact bytes of statistics frame `number` of StatsSource(size). */
std::vector<uint8_t> stats_frame(uint32_t size, uint32_t number);

/* Caller-supplied frames: a FIFO of byte buffers, each sent once as an image
 * frame (or a statistics frame when pushed so). */
class CallerSource : public FrameSource {
public:
    void push(std::vector<uint8_t> bytes, FrameKind kind = FrameKind::Image);
    size_t queued() const { return queue_.size(); }
    void clear() { queue_.clear(); }
    bool produce(uint32_t number, std::vector<uint8_t>& out, FrameKind& kind) override;

private:
    struct Item {
        std::vector<uint8_t> bytes;
        FrameKind kind;
    };
    std::deque<Item> queue_;
};

}  // namespace senvora_emu

#endif
