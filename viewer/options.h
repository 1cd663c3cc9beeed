// The command line of senvora-view and the files it names (register list,
// control script). The option names and the register-list format are those
// of senvora-capture, so that one set of arguments opens a board in both; the
// register list and numbers are read by senvora-capture's own units.
#ifndef SENVORA_VIEW_OPTIONS_H
#define SENVORA_VIEW_OPTIONS_H

#include <string>
#include <vector>

#include "SenvoraLib.h"
#include "register_reader.h"
#include "serial_text.h"

namespace senvora_view {

// One line of a register list (the tools' shared reader): a register
// write, or a pause.
using RegStep = tool::RegisterStep;

struct Options {
    int index = 0;
    std::string serial;          // non-empty: select by serial instead of index
    SenvoraCfg cfg{};
    bool forceRead = false;
    std::string regFile;
    std::vector<RegStep> regs;   // read from regFile
    std::string controlFile;
    std::string controlScript;   // read from controlFile
    std::string recordDir = "."; // --record-dir: where the page's recordings go
    Uint64 recordMax = 100000;   // --record-max: frames a recording ends at
    std::string host = "127.0.0.1";
    int port = 8000;
    bool needToken = false;      // true when host is not a loopback address
    std::string bayer = "rggb";  // colour filter order of raw frames, or "none"
    int quality = 80;            // preview JPEG quality
    int previewRate = 30;        // preview images per second at most
    bool quiet = false;
};

// Parses argv into opt and reads the files it names. Returns -1 to go on, or
// the exit code to end with at once (0 after --help / --version, 1 after a
// usage error, which it has printed). Main thread.
int parseOptions(int argc, char** argv, Options& opt);

// Prints the help text to out.
void printUsage(FILE* out);

// Serial numbers as text ("" when unreadable) and as the user names them:
// the tools' shared rule.
using tool::serialMatches;
using tool::serialText;

// The format's name as the options spell it ("raw", "yuv", ...), "stats"
// for statistics frames and "unknown" for a value that names no format.
const char* formatName(int fmt);

}  // namespace senvora_view

#endif
