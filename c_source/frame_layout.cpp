// What a frame's bytes are (Senvora_frameLayout): pixels per row and rows as
// delivered, bytes per pixel and per sample, row stride, pictures per row.
// The lengths themselves come from frame_format.h.
#include <cstring>

#include "SenvoraLib.h"
#include "frame_format.h"

namespace {

// The layout of record cfg, whole: the pixel formats' geometry, or none for
// the formats whose frames are bytes to decode.
SenvoraFrameLayout layout_of(const SenvoraCfg& cfg) {
    SenvoraFrameLayout l{};
    // The format read as the 32-bit value it is (a record may carry any).
    static_assert(sizeof l.u32Format == sizeof cfg.emImageFmtMode, "format_mode is 32-bit");
    std::memcpy(&l.u32Format, &cfg.emImageFmtMode, sizeof l.u32Format);
    // Bytes to decode, for the formats below that have no pixel layout.
    l.u32Length = frame_view_length(cfg);
    Uint32 pictures = 1, pixelBytes = 0, sampleBytes = 0, samples = 1;
    switch (l.u32Format) {
    case FORMAT_MODE_RAW_D:
    case FORMAT_MODE_MON_D:
        // Each row holds the row of both pictures, left then right.
        pictures = 2;
        // fall through
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_MON:
        pixelBytes = sampleBytes = cfg.u8PixelBytes;
        break;
    case FORMAT_MODE_RGB:  // RGB565: one little-endian word per pixel
        pixelBytes = sampleBytes = 2;
        break;
    case FORMAT_MODE_YUV:  // YUYV: Y, then U or V, one byte each
        pixelBytes = 2;
        sampleBytes = 1;
        samples = 2;
        break;
    default:  // JPEG, statistics and unknown values: no pixel layout
        return l;
    }
    // Pixels of one or two bytes only (an open refuses others), and a
    // frame whose length fits the 32 bits the records count in.
    if (pixelBytes != 1 && pixelBytes != 2) return l;
    if (Uint64(cfg.u32Width) * pictures * pixelBytes * cfg.u32Height > 0xFFFFFFFFull) return l;
    l.u32Width = cfg.u32Width * pictures;
    l.u32Height = cfg.u32Height;
    l.u32PixelBytes = pixelBytes;
    l.u32SampleBytes = sampleBytes;
    l.u32SamplesPerPixel = samples;
    l.u32Stride = l.u32Width * pixelBytes;
    l.u32Pictures = pictures;
    l.u32Planes = 1;
    // What the board sends of a pixel format (the length it accepts).
    frame_fixed_length(frame_format_of(cfg), l.u32Length);
    return l;
}

}  // namespace

// See SenvoraLib.h: fills as many whole fields of *layout as its u32Size
// holds. Any thread.
Uint32 Senvora_frameLayout(const SenvoraCfg* cfg, SenvoraFrameLayout* layout) {
    if (!cfg || !layout || layout->u32Size < 8) return USB_CAMERA_BUFFER_ERROR;
    const Uint32 size = layout->u32Size < sizeof(SenvoraFrameLayout) ? layout->u32Size / 4 * 4
                                                                      : Uint32(sizeof(SenvoraFrameLayout));
    SenvoraFrameLayout all = layout_of(*cfg);
    all.u32Size = size;
    std::memcpy(layout, &all, size);
    return USB_CAMERA_NO_ERROR;
}
