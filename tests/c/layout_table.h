// The expected frame layouts of tests/data/frame_layouts.txt, which the
// tests of every layer read.
#ifndef SENVORA_TESTS_LAYOUT_TABLE_H
#define SENVORA_TESTS_LAYOUT_TABLE_H

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SenvoraLib.h"

struct LayoutCase {
    Uint32 format, width, height, pixelBytes, size;  // the record
    SenvoraFrameLayout want;                          // u32Size left 0
    std::string line;                                 // for messages
};

// The table's rows; empty when the file cannot be read.
inline std::vector<LayoutCase> layout_cases() {
    std::vector<LayoutCase> out;
    std::ifstream in(SENVORA_TEST_DATA_DIR "/frame_layouts.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        LayoutCase c{};
        SenvoraFrameLayout& w = c.want;
        f >> c.format >> c.width >> c.height >> c.pixelBytes >> c.size >> w.u32Width >> w.u32Height >>
            w.u32PixelBytes >> w.u32SampleBytes >> w.u32SamplesPerPixel >> w.u32Stride >> w.u32Pictures >>
            w.u32Planes >> w.u32Length;
        if (!f) continue;
        w.u32Format = c.format;
        c.line = line;
        out.push_back(c);
    }
    return out;
}

// The record of a case.
inline SenvoraCfg layout_cfg(const LayoutCase& c) {
    SenvoraCfg cfg{};
    cfg.u32Width = c.width;
    cfg.u32Height = c.height;
    cfg.u8PixelBytes = Uint8(c.pixelBytes);
    cfg.u8PixelBits = Uint8(8 * c.pixelBytes);
    cfg.u32Size = c.size;
    const Uint32 fmt = c.format;
    static_assert(sizeof fmt == sizeof cfg.emImageFmtMode, "format_mode is 32-bit");
    std::memcpy(&cfg.emImageFmtMode, &fmt, sizeof fmt);
    return cfg;
}

#endif
