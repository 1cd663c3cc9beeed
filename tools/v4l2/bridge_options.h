// senvora-v4l2's command line: the board, image and set-up options of
// senvora-capture (the same table entries and reader), and the bridge's
// own: the device, the frame rate, the colour filter order.
#ifndef SENVORA_V4L2_BRIDGE_OPTIONS_H
#define SENVORA_V4L2_BRIDGE_OPTIONS_H

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"

namespace bridge {

const char* const kProg = "senvora-v4l2";

struct BridgeOptions {
    tool::Options base;               // board, image, set-up and stream length, as senvora-capture reads them
    std::string device = "/dev/video0";
    unsigned rateNum = 30;            // the frame rate announced to readers
    unsigned rateDen = 1;
    std::string bayer;                // colour filter order of RAW frames (bayerOrders())
    bool showFormat = false;          // --show-format: print the mapping and exit
};

// Every option in help order: senvora-capture's shared entries, then the
// bridge's.
const std::vector<tool::OptionDoc>& bridgeOptionDocs();
const std::vector<tool::ExitDoc>& bridgeExitDocs();
// What the tool is for, and example command lines (--help and the man page).
const char* bridgeSummary();
const std::vector<std::string>& bridgeExamples();
void bridgeUsage(FILE* out);

// "30", "30/1" or "30000/1001" into num / den. False for anything else.
bool parseRate(const std::string& text, unsigned& num, unsigned& den);

// Fills opt from the command line. Returns -1 to go on, or the exit code
// to end with (0 after --help / --version, 1 after a bad option).
int parseBridgeArgs(int argc, char** argv, BridgeOptions& opt);

}  // namespace bridge

#endif
