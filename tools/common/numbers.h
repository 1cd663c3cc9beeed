// Values typed by the user: numbers (option values, register lists, pattern
// widths), the names of formats and register families, and the files the
// user names. Shared by senvora-capture, senvora-view and senvorasrc.
#ifndef SENVORA_TOOLS_NUMBERS_H
#define SENVORA_TOOLS_NUMBERS_H

#include <string>

#include "common.h"

namespace tool {

bool parseNumber(const std::string& text, long long lo, long long hi, long long& out);
bool parseSeconds(const char* text, double& out);

// The image format named name ("raw", "rgb", "yuv", "jpg" or "jpeg", "mon",
// "raw_d", "mon_d") as a format_mode value. False for another name.
bool parseFormatName(const std::string& name, int& out);
// The name of a format_mode value ("jpg" for FORMAT_MODE_JPG), or null for a
// value that names no configurable format.
const char* formatNameOf(int format);
// The register family named name ("8_8", "8_16", "16_8", "16_16", "16_32")
// as an i2c_mode value. False for another name.
bool parseI2cModeName(const std::string& name, int& out);
// The image options' defaults, before any option is read: 640 x 480 RAW,
// 1 byte per pixel, sensor at I2C address 0x36 with 16-bit registers and
// values. The other fields are left as they are.
void setImageDefaults(SenvoraCfg& cfg);
// The colour filter order of RAW 8-bit frames when nothing else is said:
// the emulated board's (its top-left 2 x 2 cell is red, green / green, blue).
constexpr const char* kDefaultBayerOrder = "rggb";
// Reads the whole file at path into out. False when it cannot be read.
bool readWholeFile(const std::string& path, std::string& out);

}  // namespace tool

#endif
