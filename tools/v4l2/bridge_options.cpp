// The bridge's command line. The shared options are taken from
// senvora-capture's table by name, so their names, values, defaults and
// help are that tool's; only the bridge's own options are described here.
#include "bridge_options.h"

#include <cstring>

#include <getopt.h>

#include "exit_codes.h"
#include "messages.h"
#include "numbers.h"
#include "pixel_map.h"

namespace bridge {

using tool::Complete;
using tool::OptionDoc;

namespace {

// Group labels for the bridge's own entries in bridgeOptionDocs(). Those entries are kept together
// by label and in this order: four under Output, four under Streaming, two under Other.
const char* const kOutput = "Output";
const char* const kStream = "Streaming";
const char* const kOther = "Other";

// The options the bridge shares with senvora-capture, by long name.
const std::vector<std::string> kShared = {
    "list", "device", "serial", "vid", "width", "height", "format", "pixel-bytes", "pixel-bits", "i2c-addr",
    "i2c-mode", "trans-lvl", "camera-type", "force-read", "regs", "write-reg", "read-reg", "controls", "set",
    "ctrl", "get", "list-controls",
};

}  // namespace

// The shared entries, then the bridge's own (whose stream-length options
// are read by the capture tool's reader under the same names).
const std::vector<OptionDoc>& bridgeOptionDocs() {
    // The lambda runs once, on the first call, and later calls return the same vector. References
    // to it therefore stay valid until the program's static objects are destroyed.
    static const std::vector<OptionDoc> docs = [] {
        std::vector<OptionDoc> d = tool::optionDocsNamed(kShared);
        // A first field of 0 marks an option that has only a long name. A new entry here also
        // needs code that acts on its name, either in readBridgeOption(), in parseBridgeArgs() or
        // in tool::readOption(). The words listed for bayer must agree with bayerOrders(), which
        // is what the parser checks against.
        const std::vector<OptionDoc> own = {
            {'o', "output", "DEVICE", false, kOutput,
             "the v4l2loopback device to write into (default /dev/video0)", Complete::File, nullptr},
            {0, "fps", "RATE", false, kOutput,
             "the frame rate readers are told, N or N/D (default 30); the\nboard's own rate comes from its "
             "register list",
             Complete::None, nullptr},
            {0, "bayer", "ORDER", false, kOutput,
             "colour filter order of RAW frames: rggb (the default, the\nemulated board's), grbg, gbrg, bggr, or "
             "none to send them as grey",
             Complete::Words, "rggb grbg gbrg bggr none"},
            {0, "show-format", nullptr, false, kOutput,
             "print the V4L2 format the image options give, and exit\n(no board and no device needed)",
             Complete::None, nullptr},
            {'n', "frames", "N", false, kStream, "stop after N frames (default: stream until Ctrl-C)", Complete::None,
             nullptr},
            {'t', "seconds", "T", false, kStream, "stop after T seconds", Complete::None, nullptr},
            {0, "timeout", "T", false, kStream, "stop when no frame arrived for T seconds (default 10)",
             Complete::None, nullptr},
            {0, "quiet", nullptr, false, kStream, "no progress line and no library messages while streaming",
             Complete::None, nullptr},
            {'h', "help", nullptr, false, kOther, "this text", Complete::None, nullptr},
            {0, "version", nullptr, false, kOther, "the SDK version", Complete::None, nullptr},
        };
        d.insert(d.end(), own.begin(), own.end());
        return d;
    }();
    return docs;
}

// The exit codes: senvora-capture's, with the output code meaning the device.
const std::vector<tool::ExitDoc>& bridgeExitDocs() {
    static const std::vector<tool::ExitDoc> docs = [] {
        std::vector<tool::ExitDoc> d;
        // Walks the shared table so that codes and order carry over unchanged. Just the text of
        // EXIT_OUTPUT and EXIT_USAGE is replaced.
        for (const tool::ExitDoc& e : tool::exitDocs()) {
            if (e.code == tool::EXIT_OUTPUT)
                d.push_back({e.code, "the device is missing, is not a v4l2loopback output, refuses the\nformat or "
                                     "the rate, or a frame could not be written"});
            else if (e.code == tool::EXIT_USAGE)
                d.push_back({e.code, "usage error: bad option, unreadable register or control file, or a\n"
                                     "configuration that has no V4L2 format"});
            else
                d.push_back(e);
        }
        return d;
    }();
    return docs;
}

// The paragraph that says what the tool is for.
const char* bridgeSummary() {
    return "Stream a Senvora board into a v4l2loopback device, so that V4L2 programs see it as\n"
           "/dev/videoN with the board's format and the given rate (docs/v4l2.md).";
}

// Example command lines.
const std::vector<std::string>& bridgeExamples() {
    // kProg is wrapped in std::string because a char pointer and a literal cannot be joined with
    // +.
    static const std::vector<std::string> lines = {
        "sudo modprobe v4l2loopback video_nr=7 card_label=Senvora exclusive_caps=1 max_buffers=8",
        std::string(kProg) + " -o /dev/video7 --regs sensor.txt --fps 30",
        std::string(kProg) + " -F yuv -W 1280 -H 720 --show-format",
    };
    return lines;
}

// The help text on out.
void bridgeUsage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s [board] [image options] [--regs FILE] [--controls FILE -c NAME=VALUE]...\n"
                 "                    [-o /dev/videoN] [--fps RATE] [--bayer ORDER] [--frames N | --seconds T]\n"
                 "\n%s\n",
                 kProg, bridgeSummary());
    // This is the same table parseBridgeArgs() builds its getopt tables from, so an option added
    // there shows up in the help as well.
    tool::printOptions(out, bridgeOptionDocs());
    tool::printExitCodes(out, bridgeExitDocs());
    std::fprintf(out, "\nExamples:\n");
    for (const std::string& line : bridgeExamples()) std::fprintf(out, "  %s\n", line.c_str());
}

// "N" or "N/D", both 1..1000000.
bool parseRate(const std::string& text, unsigned& num, unsigned& den) {
    size_t slash = text.find('/');
    long long n = 0, d = 1;
    // Without a slash, find() gives npos and substr(0, npos) is the whole text, so "30" reads as n
    // = 30 while d keeps its 1. For "30000/1001" the slash is at 5, which gives n = 30000 and d =
    // 1001.
    if (!tool::parseNumber(text.substr(0, slash), 1, 1000000, n)) return false;
    if (slash != std::string::npos && !tool::parseNumber(text.substr(slash + 1), 1, 1000000, d)) return false;
    // Both parts have parsed by now, so a rejected rate leaves the caller's num and den as they
    // were. The lower bound of 1 also keeps den from being zero.
    num = static_cast<unsigned>(n);
    den = static_cast<unsigned>(d);
    return true;
}

namespace {

// The bridge's own options. 1 read, 0 not one of them, -1 bad value.
int readBridgeOption(const std::string& name, const std::string& arg, BridgeOptions& opt) {
    if (name == "output") {
        // An empty value can reach this point, for example from --output= on the command line.
        if (arg.empty()) {
            tool::fail("invalid device: '' (see --help)");
            return -1;
        }
        opt.device = arg;
    } else if (name == "fps") {
        if (!parseRate(arg, opt.rateNum, opt.rateDen)) {
            tool::fail("invalid frame rate: '%s' (N or N/D, e.g. 30 or 30000/1001)", arg.c_str());
            return -1;
        }
    } else if (name == "bayer") {
        bool known = false;
        for (const std::string& o : bayerOrders()) known = known || o == arg;
        if (!known) {
            tool::fail("invalid colour filter order: '%s' (rggb, grbg, gbrg, bggr or none)", arg.c_str());
            return -1;
        }
        opt.bayer = arg;
    } else if (name == "show-format") {
        opt.showFormat = true;
    } else {
        // Not an error: 0 tells parseBridgeArgs() to offer the name to the shared reader, so no
        // message is printed here.
        return 0;
    }
    return 1;
}

}  // namespace

// Fills opt from argv (see the header). Caller's thread.
int parseBridgeArgs(int argc, char** argv, BridgeOptions& opt) {
    const std::vector<OptionDoc>& docs = bridgeOptionDocs();
    static const tool::GetoptTables tables = tool::makeTables(bridgeOptionDocs());
    // Defaults go in before the loop, so that options read later overwrite them.
    tool::setImageDefaults(opt.base.cfg);
    opt.bayer = bayerOrders().front();
    // Carried from tool::readOption() to tool::finishOptions(), and still -1 there if no option
    // changed it.
    int pixelBits = -1;
    // Turns off getopt's own messages, since the errors are reported through tool::fail() below.
    opterr = 0;
    // getopt keeps its position in a global, so it is set back to the first argument in case
    // something scanned before.
    optind = 1;
    int ch;
    while ((ch = getopt_long(argc, argv, tables.shortOpts.c_str(), tables.longOpts.data(), nullptr)) != -1) {
        // getopt returns ':' when a required value is missing, which happens at the end of the
        // line, so argv[optind - 1] is the option itself. With "--fps" as the last word, the
        // message names --fps.
        if (ch == ':') {
            tool::fail("option '%s' needs a value (see --help)", argv[optind - 1]);
            return tool::EXIT_USAGE;
        }
        const std::string name = tool::nameOf(docs, ch);
        // optarg is null for an option without a value, and a std::string must not be built from a
        // null pointer.
        const std::string arg = optarg ? optarg : "";
        if (name.empty()) {
            tool::fail("unknown option '%s' (see --help)", argv[optind - 1]);
            return tool::EXIT_USAGE;
        }
        // Acts as soon as it is reached: "--help --fps x" prints the help, while "--fps x --help"
        // has already ended with the usage error.
        if (name == "help") {
            bridgeUsage(stdout);
            return tool::EXIT_OK;
        }
        if (name == "version") {
            std::printf("%s %s\n", kProg, SENVORA_VERSION);
            return tool::EXIT_OK;
        }
        // The bridge's own names are tried first. On 0 the shared reader gets the option, which is
        // how --frames, --seconds, --timeout and --quiet are handled. Anything but 1 after that
        // ends the run as a usage error.
        int r = readBridgeOption(name, arg, opt);
        if (r == 0) r = tool::readOption(name, arg, opt.base, pixelBits);
        if (r != 1) return tool::EXIT_USAGE;
    }
    // After the loop optind points at the first argument that is not an option, and the tool takes
    // none.
    if (optind < argc) {
        tool::fail("unexpected argument '%s' (see --help)", argv[optind]);
        return tool::EXIT_USAGE;
    }
    tool::Options& b = opt.base;
    // Applies just when no frame count was given, and it leaves a seconds value of zero or more
    // alone.
    if (!b.framesGiven && b.seconds < 0) b.seconds = 0;  // until Ctrl-C
    b.save = tool::SaveAs::None;                          // frames go to the device, never to files
    // Comes last because it works on the completed options and the final pixelBits. Its result is
    // passed straight on as this function's own: -1 to go on, otherwise the exit code.
    return tool::finishOptions(b, pixelBits);
}

}  // namespace bridge
