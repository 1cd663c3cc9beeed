// The command line: what the user asked for, and the one description of
// every option from which the help text, the man page and the bash
// completion are all made.
#ifndef SENVORA_CAPTURE_OPTIONS_H
#define SENVORA_CAPTURE_OPTIONS_H

#include <cstdio>
#include <string>
#include <vector>

#include <getopt.h>

#include "SenvoraLib.h"

namespace tool {

enum class SaveAs { Raw, Png, Jpeg, None };
enum class Trigger { None, Soft, External };

struct Setting {
    std::string name;
    long long value;
};

struct RegWrite {
    Uint32 reg;
    Uint32 value;
};

struct Options {
    bool list = false;
    bool listControls = false;
    int index = 0;
    std::string serial;           // non-empty: select by serial instead of index
    SenvoraCfg cfg{};
    std::string regFile;
    std::string controlFile;
    std::vector<Setting> settings;   // --set and -c, in order
    std::vector<std::string> gets;   // --get
    std::vector<Uint32> readRegs;    // --read-reg
    std::vector<RegWrite> writeRegs; // --write-reg
    Trigger trigger = Trigger::None;
    long frames = 10;             // 0: no capture
    bool framesGiven = false;
    double seconds = -1;          // >= 0: capture by time instead (0: until interrupted)
    double timeout = 10;          // give up after this long without a frame
    std::string pattern = "frame_{index:04}.{ext}";
    SaveAs save = SaveAs::Png;
    bool saveGiven = false;
    int quality = 90;
    bool forceRead = false;
    bool quiet = false;
    std::string recordFile;       // --record: non-empty records the board into this file
    bool json = false;            // --json: reports as JSON lines (json_out.h)

    // Whether frames are captured at all.
    bool captures() const { return frames > 0 || seconds >= 0; }
    // Whether the frames go to standard output (-o -).
    bool toStdout() const { return pattern == "-"; }
};

// How the shell completes an option's value.
enum class Complete { None, File, Words };

// One option as the user sees it.
struct OptionDoc {
    char shortName;        // 0: long only
    const char* longName;
    const char* arg;       // the value's name; null: no value
    bool optionalArg;      // --name[=ARG]
    const char* section;
    const char* help;      // lines separated by '\n'
    Complete complete;
    const char* words;     // Complete::Words: the values, separated by blanks
};

// Every option, in the order of the help text.
const std::vector<OptionDoc>& optionDocs();

// One exit code as documented.
struct ExitDoc {
    int code;
    const char* meaning;   // lines separated by '\n'
};
const std::vector<ExitDoc>& exitDocs();

// The one-paragraph description and the example command lines.
const char* toolSummary();
const std::vector<std::string>& exampleLines();

void usage(FILE* out);
int parseArgs(int argc, char** argv, Options& opt);

// The parts another tool built on this one (senvora-v4l2) takes over, so
// that its board, image and set-up options are these very ones.
std::vector<OptionDoc> optionDocsNamed(const std::vector<std::string>& names);
void printOptions(FILE* out, const std::vector<OptionDoc>& docs);
void printExitCodes(FILE* out, const std::vector<ExitDoc>& exits);
struct GetoptTables {
    std::vector<option> longOpts;
    std::string shortOpts = ":";
};
GetoptTables makeTables(const std::vector<OptionDoc>& docs);
std::string nameOf(const std::vector<OptionDoc>& docs, int id);
int readOption(const std::string& name, const std::string& arg, Options& opt, int& pixelBits);
int finishOptions(Options& opt, int pixelBits);

}  // namespace tool

#endif
