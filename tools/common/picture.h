// Frames as pictures: the pixel conversions every program that shows or
// saves frames shares (the capture tool's files, the viewer's preview and
// snapshots), and the full-size picture of a frame.
//
// Where the pixels are is the library's word (Senvora_frameLayout): the
// doubled formats are two pictures side by side, one picture 2W x H. The
// samples as the boards send them: 16-bit samples little-endian with the
// significant bits at the bottom, RGB frames RGB565 little-endian, YUV
// frames YUYV 4:2:2 with pairs starting at each row's first pixel.
#ifndef SENVORA_TOOLS_PICTURE_H
#define SENVORA_TOOLS_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SenvoraLib.h"

namespace tool {

// A picture, rows packed: 8-bit grey or RGB in px, or 16-bit grey in px16.
struct Picture {
    int width = 0, height = 0;
    int channels = 1;            // 1 grey, 3 RGB
    bool wide = false;           // 16-bit grey samples (host order) in px16
    int bits = 8;                // significant bits of the samples
    std::vector<Uint8> px;
    std::vector<uint16_t> px16;
};

// True for the formats whose pixels are two bytes of colour (RGB565, YUYV).
bool isColourPacked(int fmt);

// Significant bits of a frame's samples: 8 for 1-byte samples, the pixel
// bits (9..16, else 16) for 2-byte ones.
int sampleBits(const SenvoraCfg& c);

// The frame's layout as the library gives it. False for a configuration
// without a pixel layout (JPEG, statistics, unknown formats): layout then
// holds zeros and the frame's length only.
bool frameLayoutOf(const SenvoraCfg& c, SenvoraFrameLayout& layout);

// Width and height of the picture a frame shows (two side-by-side pictures
// of the doubled formats count as one, twice as wide); 0 x 0 without a
// pixel layout.
void pictureSize(const SenvoraCfg& c, int& width, int& height);

// Bytes a complete frame of this configuration has; 0 for JPEG and
// statistics frames, which have no fixed length.
size_t pictureBytes(const SenvoraCfg& c);

// The 16-bit little-endian sample at p.
inline unsigned sample16(const Uint8* p) { return p[0] | (p[1] << 8); }

// A wide sample narrowed to 8 bits by dropping shift low bits (saturating).
inline Uint8 narrow8(unsigned v, int shift) {
    v >>= shift;
    return static_cast<Uint8>(v > 255 ? 255 : v);
}

// One RGB565 pixel (low byte first) as 8-bit R, G, B in out[0..2].
void rgb565ToRgb(const Uint8* p, Uint8* out);

// Pixel x of a YUYV row of width pixels as 8-bit R, G, B (BT.601, full
// range). The last pixel of an odd width has Y and U only and takes the V
// of the pair before it (none: neutral).
void yuyvToRgb(const Uint8* row, int x, int width, Uint8* out);

// The whole picture (pictureSize) in the frame's len bytes of data: RGB565
// and YUYV become 8-bit RGB, 16-bit samples stay 16-bit grey, 8-bit samples
// 8-bit grey. Missing bytes of a short frame read as 0, so the conversion
// never reads past len. An empty picture for JPEG and statistics frames.
void framePicture(const SenvoraCfg& c, const Uint8* data, size_t len, Picture& out);

// pic as 8-bit samples (16-bit grey narrowed by its significant bits), in
// place.
void narrowTo8(Picture& pic);

}  // namespace tool

#endif
