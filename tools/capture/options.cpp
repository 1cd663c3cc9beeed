// The command line. optionDocs() is the one description of the options:
// the parser's getopt table, --help, the man page and the bash completion
// are all made from it (the last two by senvora-capture-docs at build time).
#include "options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <getopt.h>
#include <unistd.h>

#include "exit_codes.h"
#include "numbers.h"

namespace tool {

namespace {

const char* const kBoards = "Boards";
const char* const kImage = "Image (must match what the sensor's register list sets up)";
const char* const kSetup = "Set-up before capture";
const char* const kCapture = "Capture";
const char* const kOther = "Other";

}  // namespace

// The table of every option, in help order: the one source of the parser,
// --help, the man page and the completion.
const std::vector<OptionDoc>& optionDocs() {
    static const std::vector<OptionDoc> docs = {
        {'l', "list", nullptr, false, kBoards,
         "list the attached boards (index, serial, USB type, firmware,\nCPLD version and date) and exit",
         Complete::None, nullptr},
        {'d', "device", "N", false, kBoards, "open the board with index N from --list (default 0)", Complete::None,
         nullptr},
        {'s', "serial", "SERIAL", false, kBoards, "open the board with this serial number (text or 32 hex digits)",
         Complete::None, nullptr},
        {0, "vid", "VID", false, kBoards, "accept any board of this USB vendor id (default: the built-in table)",
         Complete::None, nullptr},
        {'W', "width", "N", false, kImage, "frame width in pixels (default 640)", Complete::None, nullptr},
        {'H', "height", "N", false, kImage, "frame height in pixels (default 480)", Complete::None, nullptr},
        {'F', "format", "FMT", false, kImage, "raw, rgb, yuv, jpg, mon, raw_d or mon_d (default raw)", Complete::Words,
         "raw rgb yuv jpg mon raw_d mon_d"},
        {'B', "pixel-bytes", "N", false, kImage, "bytes per pixel, 1 or 2 (default 1)", Complete::Words, "1 2"},
        {0, "pixel-bits", "N", false, kImage, "significant bits per pixel (default 8 x pixel bytes)", Complete::None,
         nullptr},
        {0, "i2c-addr", "A", false, kImage, "sensor I2C device address (default 0x36)", Complete::None, nullptr},
        {0, "i2c-mode", "M", false, kImage,
         "register address/value width: 8_8, 8_16, 16_8, 16_16 or 16_32\n(default 16_16)", Complete::Words,
         "8_8 8_16 16_8 16_16 16_32"},
        {0, "trans-lvl", "N", false, kImage, "bulk transfer size N x 2 KiB, 1..128 (default 0: 128 KiB)",
         Complete::None, nullptr},
        {0, "camera-type", "N", false, kImage, "model number copied into every frame (default 0)", Complete::None,
         nullptr},
        {0, "force-read", nullptr, false, kImage, "deliver frames of unexpected length too", Complete::None, nullptr},
        {'r', "regs", "FILE", false, kSetup,
         "write the sensor registers listed in FILE, in order. One entry\nper line:  REGISTER = VALUE   or   delay "
         "MILLISECONDS\nnumbers decimal or 0x hex; '#' starts a comment",
         Complete::File, nullptr},
        {0, "write-reg", "REG=VALUE", false, kSetup,
         "write one sensor register after the register list and print the\nI2C status (repeatable; REG=VALUE,REG=VALUE "
         "also works)",
         Complete::None, nullptr},
        {0, "read-reg", "REG[,REG]", false, kSetup,
         "read sensor registers after the writes and print each value and\nthe I2C status (repeatable)", Complete::None,
         nullptr},
        {0, "controls", "FILE", false, kSetup, "load the Lua control script FILE (see docs/controls.md)", Complete::File,
         nullptr},
        {0, "set", "NAME=VALUE", false, kSetup, "call the control function NAME with VALUE (repeatable)",
         Complete::None, nullptr},
        {'c', "ctrl", "NAME=VALUE[,NAME=VALUE]", false, kSetup, "the same as --set, several at once", Complete::None,
         nullptr},
        {0, "get", "NAME", false, kSetup,
         "print the value of control NAME, read by the get function its\ndeclaration names (repeatable)",
         Complete::None, nullptr},
        {0, "list-controls", nullptr, false, kSetup,
         "list the controls the --controls script declares, with their\nranges, and exit (no board needed)",
         Complete::None, nullptr},
        {'n', "frames", "N", false, kCapture, "capture N frames (default 10; 0: set up only, no capture)",
         Complete::None, nullptr},
        {'t', "seconds", "T", false, kCapture, "capture for T seconds instead (0: until Ctrl-C)", Complete::None,
         nullptr},
        {0, "timeout", "T", false, kCapture, "stop when no frame arrived for T seconds (default 10)", Complete::None,
         nullptr},
        {0, "trigger", "KIND", true, kCapture,
         "single-frame mode: one frame per trigger. soft (the default)\nsends a software trigger for each frame; "
         "external waits for\nthe board's trigger input",
         Complete::Words, "soft external"},
        {'f', "save", "KIND", false, kCapture,
         "raw, png, jpeg or none (default png). JPEG-format frames are\nalways saved as they come, as .jpg",
         Complete::Words, "raw png jpeg none"},
        {'o', "output", "PATTERN", false, kCapture,
         "file names (default frame_{index:04}.{ext}). Fields:\n{index} frame number from 0 ({index:04}: four "
         "digits),\n{serial} board serial, {time} frame time stamp u64Time,\n{width}, {height}, {ext} png/jpg/raw, {{ "
         "and }} for braces.\n'-': the raw frames one after another on standard output\n(progress and summary then go "
         "to standard error)",
         Complete::File, nullptr},
        {0, "record", "FILE", false, kCapture,
         "record what the board sends (bulk transfers with their times,\ncontrol requests and answers, descriptors) "
         "into FILE, for\nsenvora-emu --board replay=FILE (docs/recording-format.md)",
         Complete::File, nullptr},
        {'q', "quality", "Q", false, kCapture, "JPEG quality 1..100 (default 90)", Complete::None, nullptr},
        {0, "quiet", nullptr, false, kCapture, "no progress line and no library messages while capturing",
         Complete::None, nullptr},
        {0, "json", nullptr, false, kOther,
         "write --list, --list-controls, --get, register accesses and the\nsummary as JSON, one object per line "
         "(see docs/capture-tool.md)",
         Complete::None, nullptr},
        {'h', "help", nullptr, false, kOther, "this text", Complete::None, nullptr},
        {0, "version", nullptr, false, kOther, "the SDK version", Complete::None, nullptr},
    };
    return docs;
}

// The exit codes as --help and the man page list them.
const std::vector<ExitDoc>& exitDocs() {
    static const std::vector<ExitDoc> docs = {
        {EXIT_OK, "success"},
        {EXIT_USAGE, "usage error: bad option, unreadable or malformed register or\ncontrol file, bad pattern"},
        {EXIT_NO_BOARD, "no board found, or no board with the index or serial asked for"},
        {EXIT_PERMISSION,
         "permission denied: a board is attached but this user may not open it\n(install the udev rules and join the "
         "group; see docs/permissions.md)"},
        {EXIT_CAPTURE,
         "capture errors: error statuses during capture, lost or empty frames,\nfewer frames than asked (also after "
         "Ctrl-C), or no frame within --timeout"},
        {EXIT_BOARD,
         "board error: open, configuration, register access, control or\nstream start failed"},
        {EXIT_OUTPUT, "a frame file could not be written, or the output directory is missing"},
        {EXIT_GONE, "the board was disconnected"},
        {EXIT_BUSY, "the board is in use by another program"},
        {EXIT_INTERRUPTED, "interrupted (Ctrl-C or SIGTERM) during set-up, e.g. a control script\nthat did not end"},
    };
    return docs;
}

namespace {

// "-l, --list" / "    --trigger[=KIND]" as the help text shows an option.
std::string optionLabel(const OptionDoc& d) {
    std::string s = d.shortName ? std::string("-") + d.shortName + ", " : "    ";
    s += "--";
    s += d.longName;
    if (d.arg) s += (d.optionalArg ? "[=" : " ") + std::string(d.arg) + (d.optionalArg ? "]" : "");
    return s;
}

// Writes text with every line after the first indented by indent blanks.
void printIndented(FILE* out, const char* text, int indent) {
    for (const char* p = text; *p; ++p) {
        std::fputc(*p, out);
        if (*p == '\n') std::fprintf(out, "%*s", indent, "");
    }
    std::fputc('\n', out);
}

}  // namespace

// The paragraph that says what the tool is for.
const char* toolSummary() {
    return "List Senvora camera boards, write a sensor register list and controls, capture\n"
           "frames and save them.";
}

// Example command lines for --help and the man page.
const std::vector<std::string>& exampleLines() {
    static const std::vector<std::string> lines = {
        std::string(kProg) + " --list",
        std::string(kProg) + " -d 0 -W 1280 -H 720 --regs sensor.txt -n 100 -o 'shots/{serial}_{index:04}.png'",
        std::string(kProg) + " --controls sensor.lua -c exposure=1000,gain=16 --get exposure -n 0",
        std::string(kProg) + " -n 100 -o - | ffmpeg -f rawvideo -pixel_format gray -video_size 640x480 -i - out.mp4",
    };
    return lines;
}

// Prints docs as the help text lists options: under their section titles,
// each label with its help beside it. Caller's thread.
void printOptions(FILE* out, const std::vector<OptionDoc>& docs) {
    const char* section = nullptr;
    for (const OptionDoc& d : docs) {
        if (section == nullptr || std::strcmp(section, d.section) != 0) {
            section = d.section;
            std::fprintf(out, "\n%s:\n", section);
        }
        std::string label = "  " + optionLabel(d);
        if (label.size() < 26) {
            std::fprintf(out, "%-26s", label.c_str());
        } else {
            std::fprintf(out, "%s\n%26s", label.c_str(), "");
        }
        printIndented(out, d.help, 26);
    }
}

// Prints the "Exit codes:" part of a help text. Caller's thread.
void printExitCodes(FILE* out, const std::vector<ExitDoc>& exits) {
    std::fprintf(out, "\nExit codes:\n");
    for (const ExitDoc& e : exits) {
        std::fprintf(out, "  %-3d  ", e.code);
        printIndented(out, e.meaning, 7);
    }
}

// The entries of optionDocs() with these long names, in the table's order.
std::vector<OptionDoc> optionDocsNamed(const std::vector<std::string>& names) {
    std::vector<OptionDoc> out;
    for (const OptionDoc& d : optionDocs())
        for (const std::string& n : names)
            if (n == d.longName) out.push_back(d);
    return out;
}

// Prints the help text to out. Caller's thread.
void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: %s --list\n"
                 "       %s [board] [image options] [--regs FILE] [--controls FILE -c NAME=VALUE]...\n"
                 "                       [--frames N | --seconds T] [--save raw|png|jpeg|none] [--output PATTERN]\n"
                 "\n%s\n",
                 kProg, kProg, toolSummary());
    printOptions(out, optionDocs());
    printExitCodes(out, exitDocs());
    std::fprintf(out, "\nExamples:\n");
    for (const std::string& line : exampleLines()) std::fprintf(out, "  %s\n", line.c_str());
}

namespace {

// Splits text at commas; empty pieces are kept (and refused by the callers).
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// NAME=VALUE into a control setting. False when it is not one.
bool parseSetting(const std::string& text, Setting& out) {
    size_t eq = text.find('=');
    long long v = 0;
    if (eq == std::string::npos || eq == 0 || eq >= 127 || !parseNumber(text.substr(eq + 1), INT64_MIN, INT64_MAX, v))
        return false;
    out = {text.substr(0, eq), v};
    return true;
}

}  // namespace

// Builds the getopt tables from docs; long-only options get the ids 1000
// and up, in table order.
GetoptTables makeTables(const std::vector<OptionDoc>& docs) {
    GetoptTables t;
    for (size_t i = 0; i < docs.size(); ++i) {
        const OptionDoc& d = docs[i];
        int id = d.shortName ? d.shortName : 1000 + static_cast<int>(i);
        int has = d.arg == nullptr ? no_argument : (d.optionalArg ? optional_argument : required_argument);
        t.longOpts.push_back({d.longName, has, nullptr, id});
        if (d.shortName) {
            t.shortOpts += d.shortName;
            if (d.arg) t.shortOpts += d.optionalArg ? "::" : ":";
        }
    }
    t.longOpts.push_back({nullptr, 0, nullptr, 0});
    return t;
}

// The long name of the option getopt returned as id from makeTables(docs);
// empty for an id it does not know.
std::string nameOf(const std::vector<OptionDoc>& docs, int id) {
    if (id >= 1000 && id - 1000 < static_cast<int>(docs.size())) return docs[id - 1000].longName;
    for (const OptionDoc& d : docs)
        if (d.shortName == id) return d.longName;
    return "";
}

namespace {

// What one option handler made of an option.
enum class Parsed { NotMine, Ok, Bad };

// One option's value, for the handlers: its long name and text, and the
// message for a value that is not valid.
struct OptionValue {
    std::string name;
    std::string arg;
    Parsed bad(const char* what) const {
        fail("invalid %s: '%s' (see --help)", what, arg.c_str());
        return Parsed::Bad;
    }
};

// The board options: --list, -d, -s, --vid.
Parsed boardOption(const OptionValue& o, Options& opt) {
    long long v = 0;
    if (o.name == "list") {
        opt.list = true;
    } else if (o.name == "device") {
        if (!parseNumber(o.arg, 0, 255, v)) return o.bad("board index");
        opt.index = static_cast<int>(v);
    } else if (o.name == "serial") {
        if (o.arg.empty()) return o.bad("serial");
        opt.serial = o.arg;
    } else if (o.name == "vid") {
        if (!parseNumber(o.arg, 1, 0xFFFF, v)) return o.bad("vendor id");
        opt.cfg.u16Vid = static_cast<Uint16>(v);
    } else {
        return Parsed::NotMine;
    }
    return Parsed::Ok;
}

// The image options: geometry, format, I2C, transfer size, force-read.
Parsed imageOption(const OptionValue& o, Options& opt, int& pixelBits) {
    SenvoraCfg& c = opt.cfg;
    long long v = 0;
    int e = 0;
    if (o.name == "width") {
        if (!parseNumber(o.arg, 1, 65535, v)) return o.bad("width (1..65535)");
        c.u32Width = static_cast<Uint32>(v);
    } else if (o.name == "height") {
        if (!parseNumber(o.arg, 1, 65535, v)) return o.bad("height (1..65535)");
        c.u32Height = static_cast<Uint32>(v);
    } else if (o.name == "format") {
        if (!parseFormatName(o.arg, e)) return o.bad("format");
        c.emImageFmtMode = static_cast<format_mode>(e);
    } else if (o.name == "pixel-bytes") {
        if (!parseNumber(o.arg, 1, 2, v)) return o.bad("pixel bytes (1 or 2)");
        c.u8PixelBytes = static_cast<Uint8>(v);
    } else if (o.name == "pixel-bits") {
        if (!parseNumber(o.arg, 1, 16, v)) return o.bad("pixel bits (1..16)");
        pixelBits = static_cast<int>(v);
    } else if (o.name == "i2c-addr") {
        if (!parseNumber(o.arg, 0, 0xFF, v)) return o.bad("I2C address");
        c.u32I2cAddr = static_cast<Uint32>(v);
    } else if (o.name == "i2c-mode") {
        if (!parseI2cModeName(o.arg, e)) return o.bad("I2C mode");
        c.emI2cMode = static_cast<i2c_mode>(e);
    } else if (o.name == "trans-lvl") {
        if (!parseNumber(o.arg, 0, 128, v)) return o.bad("transfer level (0..128)");
        c.u32TransLvl = static_cast<Uint32>(v);
    } else if (o.name == "camera-type") {
        if (!parseNumber(o.arg, 0, 0xFFFFFFFFLL, v)) return o.bad("camera type");
        c.u32CameraType = static_cast<Uint32>(v);
    } else if (o.name == "force-read") {
        opt.forceRead = true;
    } else {
        return Parsed::NotMine;
    }
    return Parsed::Ok;
}

// The set-up options: register list and accesses, controls.
Parsed setupOption(const OptionValue& o, Options& opt) {
    long long v = 0;
    if (o.name == "regs") {
        opt.regFile = o.arg;
    } else if (o.name == "write-reg") {
        for (const std::string& part : splitCommas(o.arg)) {
            size_t eq = part.find('=');
            long long r = 0;
            if (eq == std::string::npos || !parseNumber(part.substr(0, eq), 0, 0xFFFFFFFFLL, r) ||
                !parseNumber(part.substr(eq + 1), 0, 0xFFFFFFFFLL, v))
                return o.bad("--write-reg (REG=VALUE, numbers 0..0xFFFFFFFF)");
            opt.writeRegs.push_back({static_cast<Uint32>(r), static_cast<Uint32>(v)});
        }
    } else if (o.name == "read-reg") {
        for (const std::string& part : splitCommas(o.arg)) {
            if (!parseNumber(part, 0, 0xFFFFFFFFLL, v)) return o.bad("--read-reg (REG[,REG])");
            opt.readRegs.push_back(static_cast<Uint32>(v));
        }
    } else if (o.name == "controls") {
        opt.controlFile = o.arg;
    } else if (o.name == "set" || o.name == "ctrl") {
        const std::vector<std::string> parts = o.name == "set" ? std::vector<std::string>{o.arg} : splitCommas(o.arg);
        for (const std::string& part : parts) {
            Setting s;
            if (!parseSetting(part, s))
                return o.bad(o.name == "set" ? "--set (NAME=VALUE)" : "-c (NAME=VALUE[,NAME=VALUE])");
            opt.settings.push_back(s);
        }
    } else if (o.name == "get") {
        if (o.arg.empty() || o.arg.size() >= 128) return o.bad("--get (a control name)");
        opt.gets.push_back(o.arg);
    } else if (o.name == "list-controls") {
        opt.listControls = true;
    } else {
        return Parsed::NotMine;
    }
    return Parsed::Ok;
}

// The capture options: how many, how long, trigger, saving, output.
Parsed captureOption(const OptionValue& o, Options& opt) {
    long long v = 0;
    if (o.name == "frames") {
        if (!parseNumber(o.arg, 0, 1000000000, v)) return o.bad("frame count");
        opt.frames = static_cast<long>(v);
        opt.framesGiven = true;
    } else if (o.name == "seconds") {
        if (!parseSeconds(o.arg.c_str(), opt.seconds)) return o.bad("seconds");
    } else if (o.name == "timeout") {
        if (!parseSeconds(o.arg.c_str(), opt.timeout) || opt.timeout <= 0) return o.bad("timeout");
    } else if (o.name == "trigger") {
        if (o.arg.empty() || o.arg == "soft") opt.trigger = Trigger::Soft;
        else if (o.arg == "external") opt.trigger = Trigger::External;
        else return o.bad("--trigger kind (soft or external)");
    } else if (o.name == "save") {
        if (o.arg == "raw") opt.save = SaveAs::Raw;
        else if (o.arg == "png") opt.save = SaveAs::Png;
        else if (o.arg == "jpeg" || o.arg == "jpg") opt.save = SaveAs::Jpeg;
        else if (o.arg == "none") opt.save = SaveAs::None;
        else return o.bad("--save kind");
        opt.saveGiven = true;
    } else if (o.name == "output") {
        if (o.arg.empty()) return o.bad("output pattern");
        opt.pattern = o.arg;
    } else if (o.name == "record") {
        if (o.arg.empty()) return o.bad("--record (a file name)");
        opt.recordFile = o.arg;
    } else if (o.name == "quality") {
        if (!parseNumber(o.arg, 1, 100, v)) return o.bad("JPEG quality (1..100)");
        opt.quality = static_cast<int>(v);
    } else if (o.name == "quiet") {
        opt.quiet = true;
    } else if (o.name == "json") {
        opt.json = true;
    } else {
        return Parsed::NotMine;
    }
    return Parsed::Ok;
}

// The rules between options, once all are read. Returns -1 when the
// combination is sound, else EXIT_USAGE after saying why.
int checkCombination(Options& opt) {
    if (opt.seconds >= 0 && opt.framesGiven) {
        fail("give --frames or --seconds, not both");
        return EXIT_USAGE;
    }
    if ((!opt.settings.empty() || !opt.gets.empty() || opt.listControls) && opt.controlFile.empty()) {
        fail("--set, -c, --get and --list-controls need --controls FILE, the script that defines the controls");
        return EXIT_USAGE;
    }
    if (opt.toStdout()) {
        if (opt.saveGiven && opt.save != SaveAs::Raw) {
            fail("-o - writes the raw frames; --save png, jpeg or none needs a file pattern");
            return EXIT_USAGE;
        }
        opt.save = SaveAs::Raw;
        if (isatty(STDOUT_FILENO)) {
            fail("-o - writes binary frames: send standard output to a pipe or a file, not a terminal");
            return EXIT_USAGE;
        }
    }
    if (opt.trigger != Trigger::None && opt.seconds == 0) {
        fail("--trigger takes --frames N or --seconds T above 0");
        return EXIT_USAGE;
    }
    return -1;
}

}  // namespace

// Reads the option of optionDocs() named name (its long name) with value
// arg into opt; --pixel-bits goes to pixelBits until finishOptions. Returns
// 1 when read, 0 when name is not one of this table's options handled here
// (--help, --version), -1 for a bad value (said why).
int readOption(const std::string& name, const std::string& arg, Options& opt, int& pixelBits) {
    const OptionValue o{name, arg};
    Parsed r = boardOption(o, opt);
    if (r == Parsed::NotMine) r = imageOption(o, opt, pixelBits);
    if (r == Parsed::NotMine) r = setupOption(o, opt);
    if (r == Parsed::NotMine) r = captureOption(o, opt);
    return r == Parsed::Ok ? 1 : r == Parsed::Bad ? -1 : 0;
}

// Once every option is read: the rules between them, then the fields made
// from several (pixel bits from pixelBits or the pixel bytes). Returns -1 to
// go on, else EXIT_USAGE after saying why.
int finishOptions(Options& opt, int pixelBits) {
    int rc = checkCombination(opt);
    if (rc >= 0) return rc;
    SenvoraCfg& c = opt.cfg;
    c.u8PixelBits = static_cast<Uint8>(pixelBits > 0 ? pixelBits : 8 * c.u8PixelBytes);
    return -1;
}

// Fills opt from the command line. Returns -1 to go on, or the exit code to
// end with (0 after --help / --version, EXIT_USAGE after a bad option).
// Caller's thread.
int parseArgs(int argc, char** argv, Options& opt) {
    static const GetoptTables tables = makeTables(optionDocs());
    setImageDefaults(opt.cfg);
    int pixelBits = -1;

    opterr = 0;
    int ch;
    while ((ch = getopt_long(argc, argv, tables.shortOpts.c_str(), tables.longOpts.data(), nullptr)) != -1) {
        if (ch == ':') {
            fail("option '%s' needs a value (see --help)", argv[optind - 1]);
            return EXIT_USAGE;
        }
        const OptionValue o{nameOf(optionDocs(), ch), optarg ? optarg : ""};
        if (o.name.empty()) {
            fail("unknown option '%s' (see --help)", argv[optind - 1]);
            return EXIT_USAGE;
        }
        if (o.name == "help") {
            usage(stdout);
            return EXIT_OK;
        }
        if (o.name == "version") {
            std::printf("%s %s\n", kProg, SENVORA_VERSION);
            return EXIT_OK;
        }
        if (readOption(o.name, o.arg, opt, pixelBits) != 1) return EXIT_USAGE;  // said why; 0 cannot happen here
    }
    if (optind < argc) {
        fail("unexpected argument '%s' (see --help)", argv[optind]);
        return EXIT_USAGE;
    }
    return finishOptions(opt, pixelBits);
}

}  // namespace tool
