// The command line: what the user asked for, and the help text.
#ifndef SENVORA_CAPTURE_OPTIONS_H
#define SENVORA_CAPTURE_OPTIONS_H

#include <cstdio>
#include <string>
#include <vector>

#include "SenvoraLib.h"

namespace tool {

enum class SaveAs { Raw, Png, Jpeg, None };

struct Setting {
    std::string name;
    long long value;
};

struct Options {
    bool list = false;
    int index = 0;
    std::string serial;           // non-empty: select by serial instead of index
    SenvoraCfg cfg{};
    std::string regFile;
    std::string controlFile;
    std::vector<Setting> settings;
    long frames = 10;             // 0: no capture
    double seconds = -1;          // >= 0: capture by time instead (0: until interrupted)
    double timeout = 10;          // give up after this long without a frame
    std::string pattern = "frame_{index:04}.{ext}";
    SaveAs save = SaveAs::Png;
    int quality = 90;
    bool forceRead = false;
    bool quiet = false;
};


void usage(FILE* out);
int parseArgs(int argc, char** argv, Options& opt);

}  // namespace tool

#endif
