// Frames as pictures: the viewer's copy of a delivered frame, its display
// form (8-bit grey or RGB, decimated to a size), and its histogram.
#ifndef SENVORA_VIEW_FRAME_IMAGE_H
#define SENVORA_VIEW_FRAME_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "SenvoraLib.h"
#include "picture.h"

namespace senvora_view {

// A delivered frame, copied out of the library's slot.
struct FrameCopy {
    SenvoraCfg cfg{};           // the frame's configuration; cfg.u32Size = valid bytes
    Uint64 time = 0;            // the frame's u64Time
    Uint64 number = 0;          // frames read since the stream started, from 1
    Uint64 seq = 0;             // copies published since the viewer started, from 1
    std::vector<Uint8> data;    // capacity kept between uses
};

// Colour filter order of raw frames; None shows them grey.
enum class Bayer { None, RGGB, GRBG, GBRG, BGGR };

// "rggb" ... or "none"; false for anything else.
bool parseBayer(const std::string& text, Bayer& out);
const char* bayerName(Bayer b);

// An 8-bit picture, rows packed (grey or RGB in px): the tools' picture.
using Image8 = tool::Picture;

// The picture's width of a frame, as the library lays frames out: doubled
// formats hold two pictures side by side, so their picture is twice as
// wide. JPEG and statistics frames, which have no pixel layout, give the
// configured width (the page's zoom and the pixel probe use it).
int pictureWidth(const SenvoraCfg& c);

// Bytes a frame of this configuration should have (JPEG: 0, any length).
size_t expectedBytes(const SenvoraCfg& c);

// Renders frame for display into out, decimated by a whole factor so that it
// fits maxW x maxH (0: no limit; 1:1 pixels). 16-bit samples are scaled by
// the frame's pixel bits, RGB565 and YUYV become RGB, raw frames are
// demosaicked by 2x2 cells (bayer; None: grey), JPEG frames decoded.
// Missing bytes of a short frame show as black. Returns false for statistics
// frames and undecodable JPEG. Any thread.
bool renderFrame(const FrameCopy& f, Bayer bayer, int maxW, int maxH, Image8& out);

// A YUYV frame decimated as renderFrame does it, in 4:2:0 planes of whole
// 2x2 blocks: luma rows of an even width, an even number of them (width and
// height rounded up; the padding repeats the last column and row), each
// chroma plane half of both; a chroma sample is that of the top-left pixel
// of its block. The preview encodes these as they are: JPEG stores the
// same Y, Cb and Cr.
struct Yuv420 {
    int width = 0, height = 0;
    std::vector<Uint8> y, cb, cr;
};

// Fills out from a YUYV frame (missing bytes of a short frame as black),
// fitted into maxW x maxH (0: no limit). False for any other format. Any
// thread.
bool yuyvPlanes(const FrameCopy& f, int maxW, int maxH, Yuv420& out);

// Histogram of one frame in its own sample range: 256 bins over 0 ..
// range - 1 per channel, with min, max and mean per channel.
struct Histogram {
    int channels = 0;
    const char* names[3] = {"", "", ""};
    uint32_t range = 256;       // 1 << significant bits
    uint32_t bins[3][256] = {};
    uint32_t min[3] = {}, max[3] = {};
    double mean[3] = {};
};

// Fills h from every pixel of f (JPEG frames: from their decoded picture).
// Colour formats give R, G, B (raw frames by their filter position; with
// Bayer::None one grey channel). Returns false when f has no picture.
// Any thread.
bool histogramOf(const FrameCopy& f, Bayer bayer, Histogram& h);

}  // namespace senvora_view

#endif
