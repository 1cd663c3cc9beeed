// senvora-capture: list Senvora camera boards, apply a sensor register list
// and controls, capture frames and save them as raw, PNG or JPEG files.
//
// Single-threaded: the capture loop pumps the library and saves each frame
// before it releases the frame's slot. Exit codes are listed in usage().
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <getopt.h>
#include <unistd.h>

#include <jpeglib.h>
#include <libusb.h>
#include <png.h>

#include "SenvoraLib.h"

namespace {

// Exit codes: scripts rely on these values; docs/getting-started.md and
// --help list them.
enum ExitCode {
    EXIT_OK = 0,
    EXIT_USAGE = 1,       // bad option, unreadable or malformed register / control file
    EXIT_NO_BOARD = 2,    // no board found, or none with the index / serial asked for
    EXIT_PERMISSION = 3,  // a board is there but the user may not open its device node
    EXIT_CAPTURE = 4,     // capture ran but reported errors or delivered too few frames
    EXIT_BOARD = 5,       // open, configuration, register write, control or stream start failed
    EXIT_OUTPUT = 6,      // a frame file could not be written
};

// The prefix of the messages on standard error, also used in the help and version text.
const char* const kProg = "senvora-capture";

// ---------------------------------------------------------------- options

enum class SaveAs { Raw, Png, Jpeg, None };

// One --set option. parseArgs appends them in command-line order, and run applies them in that
// order, so a name given twice is set twice.
struct Setting {
    std::string name;
    long long value;
};

// What the command line asked for, with the defaults used for options not given. The image
// defaults that are not zero are set at the start of parseArgs. When seconds is 0 or more it
// overrules frames, so the default of 10 frames has no effect on a timed capture.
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

// Prints the help text to the given stream.
void usage(FILE* out) {
    // The text is a printf format: its four %s take the four kProg arguments at the end in order.
    // A new %s needs one more argument there, and a literal percent sign has to be doubled.
    std::fprintf(out,
"Usage: %s --list\n"
"       %s [board] [image options] [--regs FILE] [--controls FILE --set NAME=VALUE]...\n"
"                       [--frames N | --seconds T] [--save raw|png|jpeg|none] [--output PATTERN]\n"
"\n"
"List Senvora camera boards, write a sensor register list and controls, capture\n"
"frames and save them.\n"
"\n"
"Boards:\n"
"  -l, --list              list the attached boards (index, serial, USB type, firmware,\n"
"                          CPLD version and date) and exit\n"
"  -d, --device N          open the board with index N from --list (default 0)\n"
"  -s, --serial SERIAL     open the board with this serial number (text or 32 hex digits)\n"
"      --vid VID           accept any board of this USB vendor id (default: the built-in table)\n"
"\n"
"Image (must match what the sensor's register list sets up):\n"
"  -W, --width N           frame width in pixels (default 640)\n"
"  -H, --height N          frame height in pixels (default 480)\n"
"  -F, --format FMT        raw, rgb, yuv, jpg, mon, raw_d or mon_d (default raw)\n"
"  -B, --pixel-bytes N     bytes per pixel, 1 or 2 (default 1)\n"
"      --pixel-bits N      significant bits per pixel (default 8 * pixel bytes)\n"
"      --i2c-addr A        sensor I2C device address (default 0x36)\n"
"      --i2c-mode M        register address/value width: 8_8, 8_16, 16_8, 16_16 or 16_32\n"
"                          (default 16_16)\n"
"      --trans-lvl N       bulk transfer size N x 2 KiB, 1..128 (default 0: 128 KiB)\n"
"      --camera-type N     model number copied into every frame (default 0)\n"
"      --force-read        deliver frames of unexpected length too\n"
"\n"
"Set-up before capture:\n"
"  -r, --regs FILE         write the sensor registers listed in FILE, in order. One entry\n"
"                          per line:  REGISTER = VALUE   or   delay MILLISECONDS\n"
"                          numbers decimal or 0x hex; '#' starts a comment\n"
"      --controls FILE     load the Lua control script FILE (see docs/controls.md)\n"
"      --set NAME=VALUE    call the control function NAME with VALUE (repeatable)\n"
"\n"
"Capture:\n"
"  -n, --frames N          capture N frames (default 10; 0: set up only, no capture)\n"
"  -t, --seconds T         capture for T seconds instead (0: until Ctrl-C)\n"
"      --timeout T         stop when no frame arrived for T seconds (default 10)\n"
"  -f, --save KIND         raw, png, jpeg or none (default png). JPEG-format frames are\n"
"                          always saved as they come, as .jpg\n"
"  -o, --output PATTERN    file names (default frame_{index:04}.{ext}). Fields:\n"
"                          {index} frame number from 0 ({index:04}: four digits),\n"
"                          {serial} board serial, {time} frame time stamp u64Time,\n"
"                          {width}, {height}, {ext} png/jpg/raw, {{ and }} for braces\n"
"  -q, --quality Q         JPEG quality 1..100 (default 90)\n"
"      --quiet             no progress line\n"
"  -h, --help              this text\n"
"      --version           the SDK version\n"
"\n"
"Exit codes:\n"
"  0  success\n"
"  1  usage error: bad option, unreadable or malformed register or control file\n"
"  2  no board found, or no board with the index or serial asked for\n"
"  3  permission denied: a board is attached but this user may not open it\n"
"     (install the udev rules and join the group; see docs/permissions.md)\n"
"  4  capture errors: error statuses during capture, fewer frames than asked\n"
"     (also after Ctrl-C), or no frame within --timeout\n"
"  5  board error: open, configuration, register write, control or stream start failed\n"
"  6  a frame file could not be written\n"
"\n"
"Example:\n"
"  %s --list\n"
"  %s -d 0 -W 1280 -H 720 --regs sensor.txt -n 100 -o 'shots/{serial}_{index:04}.png'\n",
        kProg, kProg, kProg, kProg);
}

// Prints "senvora-capture: <message>" on standard error.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The newline is added here, so messages are passed without one. Callers hand in
// std::strerror(errno) as an argument, which is evaluated before the first fprintf here can change
// errno.
void fail(const char* fmt, ...) {
    std::fprintf(stderr, "%s: ", kProg);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// Parses a whole decimal or 0x-hexadecimal number. Returns false when text
// is not one or falls outside [lo, hi].
bool parseNumber(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    const char* s = text.c_str();
    char* end = nullptr;
    // The strto functions set errno on failure but do not reset it on success, so an old value
    // would make a good number look out of range.
    errno = 0;
    long long v;
    // The two branches differ in the type they convert with. Only a leading '-' takes the signed
    // one; the rest goes through the unsigned conversion and is then held to the signed maximum.
    if (s[0] == '-') {
        v = std::strtoll(s, &end, 0);
    } else {
        unsigned long long u = std::strtoull(s, &end, 0);
        // This also catches overflow, where strtoull returns its largest value, and a minus sign
        // after leading blanks, where the result wraps round to a huge number.
        if (u > static_cast<unsigned long long>(INT64_MAX)) return false;
        v = static_cast<long long>(u);
    }
    // end == s means that no digits were found, and a character left at end means that something
    // follows the number: "12abc" stops at 'a' and is refused. out is written only after all
    // checks, so a failed call leaves the caller's value as it was.
    if (errno != 0 || end == s || *end != '\0') return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// Parses a whole non-negative number of seconds, fractions allowed, and writes out only on
// success. The test is written as !(v >= 0) instead of v < 0 so that "nan" is refused too, because
// every comparison with NaN is false.
bool parseSeconds(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0)) return false;
    out = v;
    return true;
}

// One row of the tables that turn an option's word into the value of a library enum. The value is
// kept as int so that one lookup serves both enums; parseArgs casts it back.
struct NamedValue {
    const char* name;
    int value;
};

// "jpg" and "jpeg" are two spellings of the same format. The words are compared exactly, so they
// have to be typed in lower case.
const NamedValue kFormats[] = {
    {"raw", FORMAT_MODE_RAW}, {"rgb", FORMAT_MODE_RGB},     {"yuv", FORMAT_MODE_YUV},
    {"jpg", FORMAT_MODE_JPG}, {"jpeg", FORMAT_MODE_JPG},    {"mon", FORMAT_MODE_MON},
    {"raw_d", FORMAT_MODE_RAW_D}, {"mon_d", FORMAT_MODE_MON_D},
};
// The words give the width of the register address, then the width of the value, both in bits.
const NamedValue kI2cModes[] = {
    {"8_8", I2C_MODE_8_8},     {"8_16", I2C_MODE_8_16},   {"16_8", I2C_MODE_16_8},
    {"16_16", I2C_MODE_16_16}, {"16_32", I2C_MODE_16_32},
};

// Taking the table by reference to an array lets the compiler work out N, so a row can be added
// without changing a count. When no row matches, out keeps its value.
template <size_t N>
bool lookup(const NamedValue (&table)[N], const char* name, int& out) {
    for (const NamedValue& e : table) {
        if (std::strcmp(e.name, name) == 0) {
            out = e.value;
            return true;
        }
    }
    return false;
}

// Return codes for options that have no short letter. They start at 1000, above any character
// code, so they cannot collide with the letters that getopt_long returns in the same variable.
enum LongOnly {
    OPT_VID = 1000, OPT_PIXEL_BITS, OPT_I2C_ADDR, OPT_I2C_MODE, OPT_TRANS_LVL, OPT_CAMERA_TYPE,
    OPT_FORCE_READ, OPT_CONTROLS, OPT_SET, OPT_TIMEOUT, OPT_QUIET, OPT_VERSION,
};

// Fills opt from the command line. Returns -1 to go on, or the exit code to
// end with (0 after --help / --version, EXIT_USAGE after a bad option).
int parseArgs(int argc, char** argv, Options& opt) {
    static const option longOpts[] = {
        {"list", no_argument, nullptr, 'l'},
        {"device", required_argument, nullptr, 'd'},
        {"serial", required_argument, nullptr, 's'},
        {"vid", required_argument, nullptr, OPT_VID},
        {"width", required_argument, nullptr, 'W'},
        {"height", required_argument, nullptr, 'H'},
        {"format", required_argument, nullptr, 'F'},
        {"pixel-bytes", required_argument, nullptr, 'B'},
        {"pixel-bits", required_argument, nullptr, OPT_PIXEL_BITS},
        {"i2c-addr", required_argument, nullptr, OPT_I2C_ADDR},
        {"i2c-mode", required_argument, nullptr, OPT_I2C_MODE},
        {"trans-lvl", required_argument, nullptr, OPT_TRANS_LVL},
        {"camera-type", required_argument, nullptr, OPT_CAMERA_TYPE},
        {"force-read", no_argument, nullptr, OPT_FORCE_READ},
        {"regs", required_argument, nullptr, 'r'},
        {"controls", required_argument, nullptr, OPT_CONTROLS},
        {"set", required_argument, nullptr, OPT_SET},
        {"frames", required_argument, nullptr, 'n'},
        {"seconds", required_argument, nullptr, 't'},
        {"timeout", required_argument, nullptr, OPT_TIMEOUT},
        {"save", required_argument, nullptr, 'f'},
        {"output", required_argument, nullptr, 'o'},
        {"quality", required_argument, nullptr, 'q'},
        {"quiet", no_argument, nullptr, OPT_QUIET},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    SenvoraCfg& c = opt.cfg;
    c.u32Width = 640;
    c.u32Height = 480;
    c.u8PixelBytes = 1;
    c.u32I2cAddr = 0x36;
    c.emI2cMode = I2C_MODE_16_16;
    c.emImageFmtMode = FORMAT_MODE_RAW;
    // -1 stands for "not given". The real value depends on the pixel bytes, which may come later
    // on the command line, so it is worked out after the loop.
    int pixelBits = -1;
    bool framesGiven = false;

    // With opterr at 0 getopt prints nothing itself. The ':' at the start of the option string
    // below makes it return ':' for a missing value and '?' for an unknown option, so both can be
    // reported through fail.
    opterr = 0;
    int ch;
    while ((ch = getopt_long(argc, argv, ":ld:s:W:H:F:B:r:n:t:f:o:q:h", longOpts, nullptr)) != -1) {
        // optarg is null for options that take no value, and a std::string must not be built from
        // a null pointer.
        std::string arg = optarg ? optarg : "";
        long long v = 0;
        int e = 0;
        // Reports the value and yields EXIT_USAGE, so that a case can refuse its option and leave
        // parseArgs in one statement.
        auto bad = [&](const char* what) {
            fail("invalid %s: '%s' (see --help)", what, arg.c_str());
            return EXIT_USAGE;
        };
        switch (ch) {
        case 'l': opt.list = true; break;
        case 'd':
            if (!parseNumber(arg, 0, 255, v)) return bad("board index");
            opt.index = static_cast<int>(v);
            break;
        case 's':
            if (arg.empty()) return bad("serial");
            opt.serial = arg;
            break;
        case OPT_VID:
            if (!parseNumber(arg, 1, 0xFFFF, v)) return bad("vendor id");
            c.u16Vid = static_cast<Uint16>(v);
            break;
        case 'W':
            if (!parseNumber(arg, 1, 65535, v)) return bad("width (1..65535)");
            c.u32Width = static_cast<Uint32>(v);
            break;
        case 'H':
            if (!parseNumber(arg, 1, 65535, v)) return bad("height (1..65535)");
            c.u32Height = static_cast<Uint32>(v);
            break;
        case 'F':
            if (!lookup(kFormats, arg.c_str(), e)) return bad("format");
            c.emImageFmtMode = static_cast<format_mode>(e);
            break;
        case 'B':
            if (!parseNumber(arg, 1, 2, v)) return bad("pixel bytes (1 or 2)");
            c.u8PixelBytes = static_cast<Uint8>(v);
            break;
        case OPT_PIXEL_BITS:
            if (!parseNumber(arg, 1, 16, v)) return bad("pixel bits (1..16)");
            pixelBits = static_cast<int>(v);
            break;
        case OPT_I2C_ADDR:
            if (!parseNumber(arg, 0, 0xFF, v)) return bad("I2C address");
            c.u32I2cAddr = static_cast<Uint32>(v);
            break;
        case OPT_I2C_MODE:
            if (!lookup(kI2cModes, arg.c_str(), e)) return bad("I2C mode");
            c.emI2cMode = static_cast<i2c_mode>(e);
            break;
        case OPT_TRANS_LVL:
            if (!parseNumber(arg, 0, 128, v)) return bad("transfer level (0..128)");
            c.u32TransLvl = static_cast<Uint32>(v);
            break;
        case OPT_CAMERA_TYPE:
            if (!parseNumber(arg, 0, 0xFFFFFFFFLL, v)) return bad("camera type");
            c.u32CameraType = static_cast<Uint32>(v);
            break;
        case OPT_FORCE_READ: opt.forceRead = true; break;
        case 'r': opt.regFile = arg; break;
        case OPT_CONTROLS: opt.controlFile = arg; break;
        case OPT_SET: {
            size_t eq = arg.find('=');
            // The name ends at the first '=', so it cannot contain one itself: "gain=a=3" gives
            // the value "a=3", which is no number. An empty name and names of 127 or more
            // characters are refused as well.
            if (eq == std::string::npos || eq == 0 || eq >= 127 ||
                !parseNumber(arg.substr(eq + 1), INT64_MIN, INT64_MAX, v))
                return bad("--set (NAME=VALUE)");
            opt.settings.push_back({arg.substr(0, eq), v});
            break;
        }
        case 'n':
            if (!parseNumber(arg, 0, 1000000000, v)) return bad("frame count");
            opt.frames = static_cast<long>(v);
            framesGiven = true;
            break;
        case 't':
            if (!parseSeconds(optarg, opt.seconds)) return bad("seconds");
            break;
        case OPT_TIMEOUT:
            // A timeout of 0 has to be refused although parseSeconds accepts it, because
            // captureFrames would then give up after its first round.
            if (!parseSeconds(optarg, opt.timeout) || opt.timeout <= 0) return bad("timeout");
            break;
        case 'f':
            if (arg == "raw") opt.save = SaveAs::Raw;
            else if (arg == "png") opt.save = SaveAs::Png;
            else if (arg == "jpeg" || arg == "jpg") opt.save = SaveAs::Jpeg;
            else if (arg == "none") opt.save = SaveAs::None;
            else return bad("--save kind");
            break;
        case 'o':
            if (arg.empty()) return bad("output pattern");
            opt.pattern = arg;
            break;
        case 'q':
            if (!parseNumber(arg, 1, 100, v)) return bad("JPEG quality (1..100)");
            opt.quality = static_cast<int>(v);
            break;
        case OPT_QUIET: opt.quiet = true; break;
        // Help and version end the parse at once, so options after them are not looked at, while a
        // bad option before them is still reported.
        case 'h': usage(stdout); return EXIT_OK;
        case OPT_VERSION: std::printf("%s %s\n", kProg, SENVORA_VERSION); return EXIT_OK;
        case ':':
            fail("option '%s' needs a value (see --help)", argv[optind - 1]);
            return EXIT_USAGE;
        default:
            fail("unknown option '%s' (see --help)", argv[optind - 1]);
            return EXIT_USAGE;
        }
    }
    if (optind < argc) {
        fail("unexpected argument '%s' (see --help)", argv[optind]);
        return EXIT_USAGE;
    }
    // The separate flag is needed because opt.frames holds 10 by default, so its value alone does
    // not show whether --frames was given.
    if (opt.seconds >= 0 && framesGiven) {
        fail("give --frames or --seconds, not both");
        return EXIT_USAGE;
    }
    if (!opt.settings.empty() && opt.controlFile.empty()) {
        fail("--set needs --controls FILE that defines the control functions");
        return EXIT_USAGE;
    }
    // Without --pixel-bits the whole pixel counts as significant: -B 2 gives 16, wherever it stood
    // on the command line.
    c.u8PixelBits = static_cast<Uint8>(pixelBits > 0 ? pixelBits : 8 * c.u8PixelBytes);
    return -1;
}

// ------------------------------------------------------- register file

struct RegStep {
    bool isDelay;
    Uint32 reg;
    Uint32 value;     // the value, or the delay in milliseconds
    int line;
};

// Drops blanks, tabs and carriage returns at both ends, so a list with CR LF line ends reads like
// one with LF only. A text made up of nothing else becomes empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Reads a register list: "REGISTER = VALUE" and "delay MS" lines, numbers
// decimal or 0x hex, '#' to the end of a line is a comment, blank lines are
// skipped. Returns false after printing "FILE:LINE: problem".
bool readRegisterFile(const std::string& path, std::vector<RegStep>& steps) {
    // steps is filled as the lines are read, so after a failure it still holds the entries before
    // the bad line. The caller must drop it when this returns false, as run does by ending.
    std::ifstream in(path);
    if (!in) {
        fail("cannot read register file '%s': %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        // The comment is cut before anything else, so a '=' after '#' does not count. Without a
        // '#', find returns npos and substr keeps the whole line.
        std::string text = trim(raw.substr(0, raw.find('#')));
        if (text.empty()) continue;
        long long a = 0, b = 0;
        size_t eq = text.find('=');
        // Lines with '=' are taken first, so "delay = 5" is read as a register write and refused
        // because "delay" is not a number. A second '=' ends up in the right-hand part and is
        // refused the same way.
        if (eq != std::string::npos) {
            std::string lhs = trim(text.substr(0, eq)), rhs = trim(text.substr(eq + 1));
            if (!parseNumber(lhs, 0, 0xFFFFFFFFLL, a) || !parseNumber(rhs, 0, 0xFFFFFFFFLL, b)) {
                fail("%s:%d: expected 'REGISTER = VALUE' with numbers 0..0xFFFFFFFF, got '%s'",
                     path.c_str(), line, text.c_str());
                return false;
            }
            // The line number is kept so that a write that fails much later, in run, can still be
            // reported as FILE:LINE.
            steps.push_back({false, static_cast<Uint32>(a), static_cast<Uint32>(b), line});
            continue;
        }
        // The word must end here or be followed by a blank or tab, so "delay5" is not taken as a
        // pause. A bare "delay" gets in with an empty number, which parseNumber then refuses.
        if (text.compare(0, 5, "delay") == 0 && (text.size() == 5 || text[5] == ' ' || text[5] == '\t')) {
            std::string ms = trim(text.substr(5));
            // Takes an optional unit off: "delay 5 ms" leaves "5 ms" and then "5". The size test
            // means that "ms" needs something in front of it; "delay ms" keeps its text and fails
            // as a number.
            if (ms.size() > 2 && ms.compare(ms.size() - 2, 2, "ms") == 0) ms = trim(ms.substr(0, ms.size() - 2));
            if (!parseNumber(ms, 0, 600000, a)) {
                fail("%s:%d: expected 'delay MILLISECONDS' (0..600000), got '%s'",
                     path.c_str(), line, text.c_str());
                return false;
            }
            steps.push_back({true, 0, static_cast<Uint32>(a), line});
            continue;
        }
        fail("%s:%d: expected 'REGISTER = VALUE' or 'delay MILLISECONDS', got '%s'",
             path.c_str(), line, text.c_str());
        return false;
    }
    // getline ends the loop at the end of the file as well as on a read error. Only bad() tells
    // them apart, and without it a list cut short by an error would pass as complete.
    if (in.bad()) {
        fail("error reading register file '%s'", path.c_str());
        return false;
    }
    return true;
}

// -------------------------------------------------------------- boards

// One accepted board as libusb sees it, in the order the library counts them.
struct UsbBoard {
    int bus = 0;
    int address = 0;
    Uint16 vid = 0;
    Uint16 pid = 0;
    int openError = 0;  // 0, or the libusb error of a trial open (LIBUSB_ERROR_ACCESS: permission)
    std::string node() const {
        char buf[40];
        // Bus and address are padded to three digits, the form of the names under /dev/bus/usb:
        // bus 1, address 12 gives /dev/bus/usb/001/012.
        std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03d/%03d", bus, address);
        return buf;
    }
};

// Pairs of vendor and product id that make up the built-in table, used when no --vid is given.
const Uint16 kTable[4][2] = {
    {SENVORA_USB2_VID, SENVORA_USB2_PID_1},
    {SENVORA_USB2_VID, SENVORA_USB2_PID_2},
    {SENVORA_USB3_VID, SENVORA_USB3_PID_1},
    {SENVORA_USB3_VID, SENVORA_USB3_PID_2},
};

// Whether the library accepts a device: vid 0 means the built-in table,
// otherwise any product of that vendor.
bool accepted(Uint16 vidFilter, const libusb_device_descriptor& d) {
    if (vidFilter != 0) return d.idVendor == vidFilter;
    for (const auto& e : kTable)
        if (d.idVendor == e[0] && d.idProduct == e[1]) return true;
    return false;
}

// Walks the USB devices in list order (the order the library's scan and
// indexed open use) on a private libusb context and tries to open each
// accepted board, to learn whether this user may. Returns false when libusb
// cannot be initialised.
bool findUsbBoards(Uint16 vidFilter, std::vector<UsbBoard>& boards) {
    libusb_context* ctx = nullptr;
    // This is the only failure reported. If the device list cannot be had, n is negative, the loop
    // does not run and the caller sees an empty result.
    if (libusb_init(&ctx) != 0) return false;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || !accepted(vidFilter, d)) continue;
        UsbBoard b;
        b.bus = libusb_get_bus_number(list[i]);
        b.address = libusb_get_device_address(list[i]);
        b.vid = d.idVendor;
        b.pid = d.idProduct;
        libusb_device_handle* h = nullptr;
        // The handle is closed again at once, as the open is only a trial. A board that fails to
        // open is still added, since leaving it out would shift the position of the boards after
        // it, and that position serves as their index.
        b.openError = libusb_open(list[i], &h);
        if (h) libusb_close(h);
        boards.push_back(b);
    }
    // The 1 also drops the reference held on each device. The list has to be released before the
    // context it came from is ended.
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return true;
}

// The serial number for people: the text when the 16 bytes are printable
// (trailing NUL, 0xFF and blanks dropped), otherwise 32 hex digits; "-" when
// all bytes are zero (the scan could not read it).
std::string serialText(const Uint8* s) {
    bool zero = std::all_of(s, s + 16, [](Uint8 c) { return c == 0; });
    // "-" fills the serial column of --list and stands in for {serial} in file names. run starts
    // with the same "-" for a board that the scan does not cover.
    if (zero) return "-";
    int len = 16;
    while (len > 0 && (s[len - 1] == 0 || s[len - 1] == 0xFF || s[len - 1] == ' ')) --len;
    // With padding of 0xFF only, len falls to 0, and the test for len > 0 sends such a serial to
    // the hex form instead of returning an empty text. A blank between two characters leads to hex
    // as well.
    bool printable = len > 0 && std::all_of(s, s + len, [](Uint8 c) { return c > 0x20 && c < 0x7F; });
    if (printable) return std::string(reinterpret_cast<const char*>(s), len);
    std::string hex;
    char buf[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", s[i]);
        hex += buf;
    }
    return hex;
}

// Accepts the form that --list shows, or the 32 hex digits in either case. The hex digits are
// built here for every board, so a board whose serial is shown as text can be chosen by them too.
bool sameSerial(const std::string& want, const Uint8* s) {
    std::string text = serialText(s);
    if (want == text) return true;
    std::string hex;
    char buf[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", s[i]);
        hex += buf;
    }
    std::string lower = want;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower == hex;
}

// The library's scan: serials of the accepted boards, index k for the k-th.
// Returns false when the scan itself reports an error.
bool scanBoards(std::vector<SenvoraIndexinfo>& out) {
    // The first call, without a table, only asks for the count; the second one fills the table.
    Uint32 n = Senvora_scan(nullptr);
    if (n == USB_CAMERA_USB_CREATE_ERROR) return false;
    // The scan has no capacity argument: leave room for boards plugged in
    // between the count and the scan, and never read past what was given.
    std::vector<SenvoraIndexinfo> table(std::min<Uint32>(n, 256) + 32);
    std::memset(table.data(), 0, table.size() * sizeof(SenvoraIndexinfo));
    n = Senvora_scan(table.data());
    if (n == USB_CAMERA_USB_CREATE_ERROR) return false;
    // The second count may differ from the first. It is cut to the entries there is room for, so
    // with 2 boards counted first, which gives 34 entries, at most 34 are handed on.
    table.resize(std::min<size_t>(n, table.size()));
    out = table;
    return true;
}

// Callers print this for one denied board and then stop, because the same steps help for all of
// them. $USER is printed as it stands, for the user's shell to fill in.
void printPermissionHelp(const UsbBoard& b) {
    std::fprintf(stderr,
        "%s: permission denied: the board %04x:%04x at %s is attached, but this user may not open it.\n"
        "  Fix: install the udev rules and join their group, then replug the board:\n"
        "    sudo cp 70-senvora.rules /etc/udev/rules.d/   (installed under lib/udev/rules.d)\n"
        "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"
        "    sudo usermod -aG plugdev $USER                (then log out and back in)\n"
        "  See docs/permissions.md.\n",
        kProg, b.vid, b.pid, b.node().c_str());
}

// dev is the type of the board and inf that of the link it is on. They differ when a USB 3 board
// sits on a slower port: dev 3 with inf 2 gives "USB 3 (USB 2 link)".
const char* usbTypeText(int dev, int inf) {
    if (dev == 2) return "USB 2";
    if (dev == 3) return inf == 3 ? "USB 3" : "USB 3 (USB 2 link)";
    if (dev == 1) return "USB 1";
    return "?";
}

// Opens board index briefly to read its USB type, firmware and CPLD. Returns
// the open status.
Uint32 describeBoard(int index, Uint16 vid, std::string& usb, std::string& fw, std::string& cpld, std::string& date) {
    // Opening takes an image configuration even though no frame is captured here, so a small one
    // is filled in. Each text is assigned only when its own query succeeds; the others keep what
    // the caller put there, which is "-" in listBoards.
    SenvoraCfg cfg{};
    cfg.u32Width = 16;
    cfg.u32Height = 16;
    cfg.u8PixelBytes = 1;
    cfg.u8PixelBits = 8;
    cfg.u16Vid = vid;
    SenvoraHandle h = nullptr;
    Uint32 st = Senvora_open(h, &cfg, static_cast<Uint32>(index));
    if (st == USB_CAMERA_NO_ERROR) {
        Uint8 dev = 0, inf = 0;
        if (Senvora_getUsbType(h, &dev, &inf) == USB_CAMERA_NO_ERROR) usb = usbTypeText(dev, inf);
        Uint8 v[2] = {0, 0};
        if (Senvora_getboardConfig(h, 0x80, 0, 0, 2, v) == USB_CAMERA_NO_ERROR) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%u.%u", v[0], v[1]);
            fw = buf;
        }
        Uint32 r[4] = {0, 0, 0, 0};
        const Uint32 regs[4] = {0, 5, 6, 7};
        bool ok = true;
        // ok is tested first, so the remaining registers are not read after one has failed.
        // Version and date are shown together or not at all.
        for (int i = 0; i < 4; ++i)
            ok = ok && Senvora_readReg_8_8(h, 0x46, regs[i], &r[i]) == USB_CAMERA_NO_ERROR;
        if (ok) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%u", r[0] & 0xFF);
            cpld = buf;
            // Only the low byte of each register is used, and the century is fixed: 24, 3 and 7
            // give "2024-03-07".
            std::snprintf(buf, sizeof buf, "20%02u-%02u-%02u", r[1] & 0xFF, r[2] & 0xFF, r[3] & 0xFF);
            date = buf;
        }
    }
    Senvora_close(h);
    return st;
}

// --list. Returns EXIT_OK, EXIT_NO_BOARD when there is none, or
// EXIT_PERMISSION when a listed board may not be opened.
int listBoards(const Options& opt) {
    std::vector<UsbBoard> usb;
    // The result is not checked: without libusb the list stays empty, and the boards of the scan
    // are still shown, with "-" for their device node.
    findUsbBoards(opt.cfg.u16Vid, usb);
    std::vector<SenvoraIndexinfo> scan;
    if (!scanBoards(scan)) {
        fail("the scan failed (%s)", Senvora_statusText(USB_CAMERA_USB_CREATE_ERROR));
        return EXIT_BOARD;
    }
    if (opt.cfg.u16Vid != 0) {
        // The scan knows only the table; with --vid the indices are those of
        // the libusb walk, which is what the indexed open counts.
        scan.assign(usb.size(), SenvoraIndexinfo{});
        for (size_t i = 0; i < usb.size(); ++i) scan[i].u8UsbIndex = static_cast<Uint8>(i);
    }
    // The two sources can differ in length. The longer one sets the number of rows, and each
    // lookup below checks its own range, so a board known to only one of them still gets a row.
    size_t count = std::max(scan.size(), usb.size());
    if (count == 0) {
        std::printf("no boards found\n");
        return EXIT_NO_BOARD;
    }
    std::printf("%-5s  %-16s  %-18s  %-8s  %-4s  %-10s  %s\n", "index", "serial", "usb", "firmware",
                "cpld", "cpld date", "device");
    bool denied = false;
    for (size_t k = 0; k < count; ++k) {
        std::string serial = k < scan.size() ? serialText(scan[k].u8SerialNum) : "-";
        std::string usbType = "-", fw = "-", cpld = "-", date = "-", node = "-", note;
        if (k < usb.size()) {
            node = usb[k].node();
            if (usb[k].openError == LIBUSB_ERROR_ACCESS) {
                note = "  permission denied";
                denied = true;
            }
        }
        // A board already known to be denied is not opened again; its USB, firmware and CPLD
        // columns stay "-". Any other open failure is noted in its row and does not change the
        // exit code.
        if (note.empty()) {
            Uint32 st = describeBoard(static_cast<int>(k), opt.cfg.u16Vid, usbType, fw, cpld, date);
            if (st != USB_CAMERA_NO_ERROR) note = std::string("  open failed: ") + Senvora_statusText(st);
        }
        std::printf("%-5zu  %-16s  %-18s  %-8s  %-4s  %-10s  %s%s\n", k, serial.c_str(), usbType.c_str(),
                    fw.c_str(), cpld.c_str(), date.c_str(), node.c_str(), note.c_str());
    }
    // Standard output may be buffered while standard error is not. Without the flush the help text
    // could appear before the table it refers to.
    std::fflush(stdout);
    if (denied) {
        for (const UsbBoard& b : usb)
            if (b.openError == LIBUSB_ERROR_ACCESS) {
                printPermissionHelp(b);
                break;
            }
        // One denied board is enough for this code, even when the others opened.
        return EXIT_PERMISSION;
    }
    return EXIT_OK;
}

// ------------------------------------------------------------- saving

// Expands the file-name pattern for one frame. Returns false after printing
// the problem when the pattern has an unknown field.
bool expandPattern(const std::string& pat, long index, const std::string& serial, Uint64 time,
                   const SenvoraCfg& c, const char* ext, std::string& out) {
    // Scans from left to right. Doubled braces become one, "{...}" is replaced by its value, and
    // any other character, a single '}' included, is copied. A failure can leave part of the name
    // in out.
    out.clear();
    for (size_t i = 0; i < pat.size(); ++i) {
        char ch = pat[i];
        if (ch == '}' && i + 1 < pat.size() && pat[i + 1] == '}') {
            out += '}';
            ++i;
            continue;
        }
        if (ch != '{') {
            out += ch;
            continue;
        }
        // This has to come before the search for the closing brace, or "{{" would be taken as the
        // start of a field.
        if (i + 1 < pat.size() && pat[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        size_t close = pat.find('}', i);
        if (close == std::string::npos) {
            fail("output pattern '%s': '{' without '}'", pat.c_str());
            return false;
        }
        std::string field = pat.substr(i + 1, close - i - 1);
        std::string spec;
        // "{index:04}" is split into the field "index" and the width "04". The leading 0 asks for
        // zeros instead of blanks as padding, so frame 7 becomes "0007". An empty width, as in
        // "{index:}", counts as none.
        size_t colon = field.find(':');
        if (colon != std::string::npos) {
            spec = field.substr(colon + 1);
            field = field.substr(0, colon);
        }
        int width = 0;
        bool zero = false;
        if (!spec.empty()) {
            long long w = 0;
            zero = spec[0] == '0';
            // Twenty is also the number of digits in the largest 64-bit value, so a padded number
            // fits in buf with room to spare.
            if (!parseNumber(spec, 0, 20, w)) {
                fail("output pattern '%s': bad width ':%s'", pat.c_str(), spec.c_str());
                return false;
            }
            width = static_cast<int>(w);
        }
        char buf[64];
        // The '*' takes the width as an int argument ahead of the value, which is why each number
        // is cast to unsigned long long to match both formats. A width of 0 means no padding.
        const char* fmt = zero ? "%0*llu" : "%*llu";
        if (field == "index") {
            std::snprintf(buf, sizeof buf, fmt, width, static_cast<unsigned long long>(index));
            out += buf;
        } else if (field == "time") {
            std::snprintf(buf, sizeof buf, fmt, width, static_cast<unsigned long long>(time));
            out += buf;
        } else if (field == "width" || field == "height") {
            std::snprintf(buf, sizeof buf, fmt, width,
                          static_cast<unsigned long long>(field == "width" ? c.u32Width : c.u32Height));
            out += buf;
        } else if (field == "serial") {
            for (char s : serial) out += (std::isalnum(static_cast<unsigned char>(s)) || s == '-' || s == '_' || s == '.') ? s : '_';
        } else if (field == "ext") {
            out += ext;
        } else {
            fail("output pattern '%s': unknown field '{%s}' (fields: index, serial, time, width, height, ext)",
                 pat.c_str(), field.c_str());
            return false;
        }
        // Moves to the closing brace, and the loop then steps past it. "{index}}}" for frame 0
        // therefore gives "0}": the first '}' closes the field and the next two are a doubled
        // brace.
        i = close;
    }
    return true;
}

// Writes the bytes to path, replacing a file that is already there. Returns false when the file
// cannot be opened or not all of its bytes get out.
bool writeFile(const std::string& path, const Uint8* data, size_t len) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, len, f) == len;
    // Closing can fail too, because buffered bytes may be written only then. fclose stands on the
    // left of && so that it runs even after a short write and the file is not left open.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

// A frame turned into an image: 8- or 16-bit grey, or 8-bit RGB.
struct Image {
    Uint32 width = 0, height = 0;
    int channels = 1;            // 1 grey, 3 RGB
    bool wide = false;           // 16-bit grey samples (host order) in px16
    std::vector<Uint8> px8;
    std::vector<uint16_t> px16;
    int bits = 8;                // significant bits of the 16-bit samples
};

// The YUV conversion can leave the range of a byte on both sides. Casting alone would wrap, so
// that 340 became 84 instead of 255.
Uint8 clamp8(int v) { return static_cast<Uint8>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Builds an image from a frame's bytes. 16-bit samples are taken low byte
// first; RGB frames are RGB565, YUV frames YUYV 4:2:2; the double formats
// become an image twice as high. The frame's valid bytes are copied into a
// zero-filled buffer of the expected length, so a short frame (force-read)
// never makes the conversion read past what the board delivered.
void frameToImage(const SenvoraOutData& f, Image& img) {
    const SenvoraCfg& c = f.stImagePara;
    // Any pixel size other than 2 is treated as 1. RGB and YUV frames take two bytes per pixel
    // whatever this value says, as the size below shows: 640 x 480 needs 614400 bytes.
    size_t w = c.u32Width, h = c.u32Height, bpp = c.u8PixelBytes == 2 ? 2 : 1;
    int fmt = c.emImageFmtMode;
    if (fmt == FORMAT_MODE_RAW_D || fmt == FORMAT_MODE_MON_D) h *= 2;
    size_t need = (fmt == FORMAT_MODE_RGB || fmt == FORMAT_MODE_YUV) ? w * h * 2 : w * h * bpp;
    std::vector<Uint8> src(need, 0);
    // The copy is bounded on both sides: a frame longer than expected is cut, and the rest of a
    // shorter one stays zero.
    std::memcpy(src.data(), f.pu8ImageData, std::min<size_t>(need, c.u32Size));
    img.width = static_cast<Uint32>(w);
    img.height = static_cast<Uint32>(h);
    if (fmt == FORMAT_MODE_RGB) {
        img.channels = 3;
        img.px8.resize(w * h * 3);
        for (size_t i = 0; i < w * h; ++i) {
            unsigned p = src[2 * i] | (src[2 * i + 1] << 8);
            // Multiplying before the division keeps the precision and makes full intensity reach
            // 255. The pixel 0xF800 has red 31 and the rest 0, which gives 255, 0, 0. Green has
            // six bits, hence 63.
            img.px8[3 * i] = static_cast<Uint8>(((p >> 11) & 0x1F) * 255 / 31);
            img.px8[3 * i + 1] = static_cast<Uint8>(((p >> 5) & 0x3F) * 255 / 63);
            img.px8[3 * i + 2] = static_cast<Uint8>((p & 0x1F) * 255 / 31);
        }
    } else if (fmt == FORMAT_MODE_YUV) {
        img.channels = 3;
        img.px8.resize(w * h * 3);
        for (size_t i = 0; i < w * h; ++i) {
            // Two neighbouring pixels share one pair of colour values, so the index is rounded
            // down to the even pixel. Pixel 3 takes its brightness from byte 6 and its colour from
            // bytes 5 and 7.
            size_t pair = i & ~static_cast<size_t>(1);
            int y = src[2 * i];
            int u = src[2 * pair + 1] - 128;
            // With an odd number of pixels the last one has no partner and its v would lie past
            // the end of the buffer. The neutral value 128 is used instead.
            int v = (2 * pair + 3 < need ? src[2 * pair + 3] : 128) - 128;
            // The factors are scaled by 1024, and the shift by 10 takes that out again: 1436
            // stands for about 1.402. With v at 100 the added part is 140, so a brightness of 200
            // gives 340, which is cut to 255. When u and v are both 0 the pixel is grey.
            img.px8[3 * i] = clamp8(y + (1436 * v >> 10));
            img.px8[3 * i + 1] = clamp8(y - ((352 * u + 731 * v) >> 10));
            img.px8[3 * i + 2] = clamp8(y + (1815 * u >> 10));
        }
    } else if (bpp == 2) {
        img.wide = true;
        // A depth outside 9 to 16 makes no sense for two-byte samples, so all 16 bits are then
        // taken as significant. writeJpeg subtracts 8 from this value to get its shift, which must
        // not become negative.
        img.bits = c.u8PixelBits > 8 && c.u8PixelBits <= 16 ? c.u8PixelBits : 16;
        img.px16.resize(w * h);
        for (size_t i = 0; i < w * h; ++i) img.px16[i] = static_cast<uint16_t>(src[2 * i] | (src[2 * i + 1] << 8));
    } else {
        // One byte per pixel is already the layout of px8, so the buffer is handed over instead of
        // being copied. src must not be used after this.
        img.px8 = std::move(src);
    }
}

bool writePng(const std::string& path, const Image& img) {
    png_image p;
    // libpng's simplified interface wants the structure cleared, with the version set, before its
    // first use.
    std::memset(&p, 0, sizeof p);
    p.version = PNG_IMAGE_VERSION;
    p.width = img.width;
    p.height = img.height;
    if (img.wide) {
        p.format = PNG_FORMAT_LINEAR_Y;
        // The first 0 keeps 16 bits per sample in the file, and the second means rows without
        // padding. Samples go in as they are: a 10-bit sample of 1023 is stored as 1023 and not
        // stretched to 65535. img.bits plays no part here.
        return png_image_write_to_file(&p, path.c_str(), 0, img.px16.data(), 0, nullptr) != 0;
    }
    p.format = img.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    return png_image_write_to_file(&p, path.c_str(), 0, img.px8.data(), 0, nullptr) != 0;
}

// mgr has to stay the first member. libjpeg knows only a pointer to it, and jpegErrorExit casts
// that pointer back to the whole structure to reach jump.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the whole program. This function must not
// return to libjpeg, so it jumps back to the setjmp in compressJpeg.
void jpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Compresses 8-bit rows into a malloc'ed buffer. Kept free of C++ objects
// with destructors because libjpeg errors return here through longjmp.
bool compressJpeg(const Uint8* rows, Uint32 width, Uint32 height, int channels, int quality,
                  unsigned char** out, unsigned long* outLen) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    // The handler and the jump target have to be in place before jpeg_create_compress, because
    // that call can already raise an error.
    err.mgr.error_exit = jpegErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // out and outLen get their final values when the compression is finished. The buffer then
    // belongs to the caller, who releases it with std::free.
    jpeg_mem_dest(&cinfo, out, outLen);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so that has to be set first. The quality
    // comes after, as the defaults would overwrite it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // The cast to size_t comes first so that the whole product is computed in that type. In 32
        // bits the offset would overflow for large frames. jpeg_write_scanlines advances
        // next_scanline, which is what ends the loop.
        JSAMPROW row = const_cast<JSAMPROW>(rows + static_cast<size_t>(cinfo.next_scanline) * width * channels);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// JPEG takes 8-bit samples here, so wide samples are narrowed into a separate buffer first. The
// image is compressed in memory and the file is opened only once that has worked, so a compression
// error does not touch an existing file.
bool writeJpeg(const std::string& path, const Image& img, int quality) {
    std::vector<Uint8> narrow;
    const Uint8* rows = img.px8.data();
    if (img.wide) {
        narrow.resize(img.px16.size());
        // Keeps the top eight of the significant bits. With 10 bits the shift is 2, so 1023
        // becomes 255 and 512 becomes 128.
        int shift = img.bits - 8;
        for (size_t i = 0; i < narrow.size(); ++i) {
            unsigned v = img.px16[i] >> shift;
            // A sample may be larger than its stated depth allows. At 10 bits 4000 gives 1000,
            // which is held at 255 instead of wrapping.
            narrow[i] = static_cast<Uint8>(v > 255 ? 255 : v);
        }
        rows = narrow.data();
    }
    // jpeg_mem_dest allocates its own buffer only when it is given a null pointer and a zero size.
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    bool ok = compressJpeg(rows, img.width, img.height, img.channels, quality, &buf, &len) &&
              writeFile(path, buf, len);
    std::free(buf);
    return ok;
}

// The extension a frame is saved with.
const char* extensionFor(SaveAs save, int fmt) {
    // The frame's own format is looked at before the kind asked for. These tests mirror the ones
    // in saveFrame and have to change together with them, or a file would get an extension that
    // does not fit its content.
    if (fmt == FORMAT_MODE_JPG) return "jpg";
    if (fmt == FORMAT_MODE_STATS || save == SaveAs::Raw) return "raw";
    return save == SaveAs::Jpeg ? "jpg" : "png";
}

// Saves one frame under path. JPEG frames and statistics frames are written
// as they came; the others as raw bytes, PNG or JPEG.
bool saveFrame(const std::string& path, const SenvoraOutData& f, SaveAs save, int quality) {
    int fmt = f.stImagePara.emImageFmtMode;
    if (fmt == FORMAT_MODE_JPG || fmt == FORMAT_MODE_STATS || save == SaveAs::Raw)
        return writeFile(path, f.pu8ImageData, f.stImagePara.u32Size);
    // Only formats that frameToImage can convert get this far. Whatever is not PNG is written as
    // JPEG, so the caller has to keep SaveAs::None away, as captureFrames does.
    Image img;
    frameToImage(f, img);
    return save == SaveAs::Png ? writePng(path, img) : writeJpeg(path, img, quality);
}

// ----------------------------------------------------------- controls

bool readWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// ------------------------------------------------------------- capture

volatile std::sig_atomic_t g_stop = 0;
// The handler only sets a flag of a type that may be written from a signal handler. The capture
// loop in captureFrames tests it between library calls and between frames, so that it can stop the
// stream and print the summary.
void onSignal(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;

// Based on the steady clock, so a change of the system time does not end a capture early or
// trigger the timeout.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The running totals of one capture. frames counts the frames that were read and, where asked for,
// saved; it also supplies {index}. errors counts by status text, and errorCount is the sum over
// all texts.
struct Summary {
    long frames = 0;
    double bytes = 0;
    std::map<std::string, long> errors;
    long errorCount = 0;
};

void progress(const Options& opt, const Summary& s, double elapsed, bool final) {
    if (opt.quiet) return;
    double mbs = elapsed > 0 ? s.bytes / elapsed / 1e6 : 0;
    // On a terminal '\r' returns to the start of the line, so each report overwrites the last, and
    // the trailing blanks cover the rest of a longer one. Elsewhere each report is a line of its
    // own, and the final one is left out because the summary follows.
    if (isatty(STDERR_FILENO)) {
        if (opt.seconds >= 0)
            std::fprintf(stderr, "\rframes %ld  %.1f/%.0f s  errors %ld  %.1f MB/s   ", s.frames, elapsed,
                         opt.seconds, s.errorCount, mbs);
        else
            std::fprintf(stderr, "\rframes %ld/%ld  errors %ld  %.1f MB/s   ", s.frames, opt.frames,
                         s.errorCount, mbs);
        if (final) std::fputc('\n', stderr);
    } else if (!final) {
        std::fprintf(stderr, "frames %ld  errors %ld  %.1f MB/s\n", s.frames, s.errorCount, mbs);
    }
}

// Streams until the frame count or the time is reached, Ctrl-C, or no frame
// came for opt.timeout seconds; saves each frame. Returns the exit code.
int captureFrames(SenvoraHandle h, const Options& opt, const std::string& serial) {
    Summary s;
    int rc = EXIT_OK;
    Uint32 st = Senvora_beginCaptureImage(h);
    if (st != USB_CAMERA_NO_ERROR) {
        fail("cannot start the stream: %s", Senvora_statusText(st));
        Senvora_endCaptureImage(h);
        return EXIT_BOARD;
    }
    auto t0 = Clock::now();
    // Starting both from t0 gives the first frame the same time limit as the later ones.
    auto lastFrame = t0, lastProgress = t0;
    int restarts = 0;
    bool timedOut = false;
    // Tells whether to stop. A positive seconds is a time limit, exactly 0 runs until a signal,
    // and the default of -1 falls through to the frame count.
    auto done = [&]() {
        if (g_stop) return true;
        if (opt.seconds > 0) return since(t0) >= opt.seconds;
        if (opt.seconds == 0) return false;
        return s.frames >= opt.frames;
    };
    while (!done() && rc == EXIT_OK) {
        st = Senvora_captureImage(h);
        // Only a status above 255 is recorded as an error; lower ones go by without a note.
        if (st > 255) {
            s.errors[Senvora_statusText(st)]++;
            s.errorCount++;
            if (st == USB_CAMERA_USB_TASK_ERROR) {
                // The stream stopped (transfer error or device gone): restart it a few times.
                if (++restarts > 3) {
                    fail("the stream stopped and does not restart");
                    break;
                }
                // The stream is ended before it is begun again. Frames and errors counted so far
                // stay in the summary, and a capture that recovered still ends with EXIT_CAPTURE
                // because of them.
                Senvora_endCaptureImage(h);
                Uint32 again = Senvora_beginCaptureImage(h);
                if (again != USB_CAMERA_NO_ERROR) {
                    s.errors[Senvora_statusText(again)]++;
                    s.errorCount++;
                    break;
                }
            }
        }
        const SenvoraOutData* f = nullptr;
        // done() comes first so that no frame beyond the number asked for is read and saved, even
        // when several are waiting. The read is tried only when a frame is available.
        while (!done() && Senvora_availableImage(h) > 0 && Senvora_readImage(h, f) == USB_CAMERA_NO_ERROR && f) {
            if (opt.save != SaveAs::None) {
                std::string path;
                const char* ext = extensionFor(opt.save, f->stImagePara.emImageFmtMode);
                if (!expandPattern(opt.pattern, s.frames, serial, f->u64Time, f->stImagePara, ext, path)) {
                    // run has already tried the pattern, but a failure here still has to end the
                    // capture. Setting rc, and not returning, lets the slot be released and the
                    // stream be stopped below.
                    rc = EXIT_USAGE;
                } else if (!saveFrame(path, *f, opt.save, opt.quality)) {
                    fail("cannot write '%s': %s", path.c_str(), std::strerror(errno));
                    rc = EXIT_OUTPUT;
                }
            }
            // The size has to be read before the slot is released on the next line, since f points
            // to the library's frame. The release also happens when saving failed.
            s.bytes += f->stImagePara.u32Size;
            Senvora_del(h);
            if (rc != EXIT_OK) break;
            // Counted only after the save, so a frame that could not be written is not in the
            // total, and the saved ones are numbered 0, 1, 2 without gaps.
            s.frames++;
            // Taken after saving, so the time spent writing a file does not count towards the
            // timeout.
            lastFrame = Clock::now();
        }
        if (since(lastFrame) >= opt.timeout) {
            timedOut = true;
            break;
        }
        // A terminal line is refreshed up to five times a second, while a log gets at most one
        // line a second.
        if (since(lastProgress) >= (isatty(STDERR_FILENO) ? 0.2 : 1.0)) {
            progress(opt, s, since(t0), false);
            lastProgress = Clock::now();
        }
    }
    // Measured before the stream is stopped, so the time needed for stopping does not lower the
    // rates in the summary.
    double elapsed = since(t0);
    Senvora_endCaptureImage(h);
    progress(opt, s, elapsed, true);

    std::printf("frames: %ld in %.2f s (%.1f frames/s), %.1f MB/s\n", s.frames, elapsed,
                elapsed > 0 ? s.frames / elapsed : 0.0, elapsed > 0 ? s.bytes / elapsed / 1e6 : 0.0);
    if (s.errors.empty()) {
        std::printf("errors: none\n");
    } else {
        std::printf("errors:");
        for (const auto& e : s.errors) std::printf(" %s %ld", e.first.c_str(), e.second);
        std::printf("\n");
    }
    if (timedOut) fail("no frame for %.0f s: is the sensor set up (--regs) and the size right?", opt.timeout);
    if (g_stop) fail("interrupted");
    // A bad pattern or a failed write takes precedence over capture errors, which would otherwise
    // hide the cause.
    if (rc != EXIT_OK) return rc;
    // Only a capture by count can fall short. One by time succeeds with any number of frames, as
    // long as there was no error and no timeout.
    bool shortCount = opt.seconds < 0 && s.frames < opt.frames;
    // Ctrl-C is the normal end of --seconds 0; with --frames N it leaves the count short.
    if (s.errorCount > 0 || shortCount || timedOut) return EXIT_CAPTURE;
    return EXIT_OK;
}

// Opens the selected board, applies registers and controls, captures.
int run(Options& opt) {
    std::vector<RegStep> steps;
    // Both files are read in full before a board is opened, so a mistake on the last line of the
    // list does not leave a sensor half set up.
    if (!opt.regFile.empty() && !readRegisterFile(opt.regFile, steps)) return EXIT_USAGE;
    std::string script;
    if (!opt.controlFile.empty() && !readWholeFile(opt.controlFile, script)) {
        fail("cannot read control file '%s': %s", opt.controlFile.c_str(), std::strerror(errno));
        return EXIT_USAGE;
    }
    // Check the pattern once before any board is touched.
    if (opt.frames > 0 || opt.seconds >= 0) {
        std::string probe;
        if (!expandPattern(opt.pattern, 0, "S", 0, opt.cfg, "png", probe)) return EXIT_USAGE;
        std::string other;
        // Frame number and time stamp both change from 0 to 1. If the name stays the same, the
        // pattern uses neither, and each frame would overwrite the one before. The result needs no
        // check, as the same pattern has just passed.
        expandPattern(opt.pattern, 1, "S", 1, opt.cfg, "png", other);
        bool many = opt.seconds >= 0 || opt.frames > 1;
        if (many && probe == other && opt.save != SaveAs::None) {
            fail("output pattern '%s' gives every frame the same name: add {index} or {time}", opt.pattern.c_str());
            return EXIT_USAGE;
        }
    }

    std::vector<UsbBoard> usb;
    findUsbBoards(opt.cfg.u16Vid, usb);
    std::vector<SenvoraIndexinfo> scan;
    // A failed scan does not end the run: a board that the libusb walk found can still be opened
    // by its index.
    if (!scanBoards(scan)) scan.clear();
    size_t count = std::max(scan.size(), usb.size());
    if (count == 0) {
        fail("no board found (is it plugged in? 'lsusb' lists USB devices)");
        return EXIT_NO_BOARD;
    }
    int index = opt.index;
    std::string serial = "-";
    if (!opt.serial.empty()) {
        index = -1;
        for (size_t k = 0; k < scan.size(); ++k)
            if (sameSerial(opt.serial, scan[k].u8SerialNum)) {
                index = static_cast<int>(k);
                break;
            }
        if (index < 0) {
            // The board asked for may be one that this user cannot open, so a denied board turns
            // the answer from "no board" into a permission problem with its own exit code.
            bool denied = std::any_of(usb.begin(), usb.end(),
                                      [](const UsbBoard& b) { return b.openError == LIBUSB_ERROR_ACCESS; });
            fail("no board with serial '%s' (found %zu board%s; --list shows them)", opt.serial.c_str(), count,
                 count == 1 ? "" : "s");
            if (denied) {
                for (const UsbBoard& b : usb)
                    if (b.openError == LIBUSB_ERROR_ACCESS) {
                        printPermissionHelp(b);
                        break;
                    }
                return EXIT_PERMISSION;
            }
            return EXIT_NO_BOARD;
        }
    } else if (static_cast<size_t>(index) >= count) {
        fail("no board with index %d (found %zu; --list shows them)", index, count);
        return EXIT_NO_BOARD;
    }
    if (static_cast<size_t>(index) < scan.size()) serial = serialText(scan[index].u8SerialNum);
    // Checked before opening, so that the user gets the set-up steps instead of a bare open error.
    if (static_cast<size_t>(index) < usb.size() && usb[index].openError == LIBUSB_ERROR_ACCESS) {
        printPermissionHelp(usb[index]);
        return EXIT_PERMISSION;
    }

    SenvoraHandle h = nullptr;
    Uint32 st = Senvora_open(h, &opt.cfg, static_cast<Uint32>(index));
    int rc = EXIT_OK;
    // From here on nothing returns early. A failure sets rc, the later stages are skipped because
    // of it, and control still reaches Senvora_close at the end.
    if (st != USB_CAMERA_NO_ERROR) {
        fail("cannot open board %d: %s", index, Senvora_statusText(st));
        if (st == USB_CAMERA_SIZE_EXCEED_ERROR)
            fail("the image options are out of range (width and height 1..65535, pixel bytes 1 or 2)");
        else if (st == USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR)
            fail("this board's firmware does not support --i2c-mode 16_32");
        rc = EXIT_BOARD;
    }
    if (rc == EXIT_OK && opt.forceRead) Senvora_enableForceRead(h);
    for (const RegStep& s : steps) {
        // Stops at the first failed write, as later entries may depend on it, and keeps all
        // entries from being written when the open failed.
        if (rc != EXIT_OK) break;
        if (s.isDelay) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.value));
            continue;
        }
        st = Senvora_writeSensorReg(h, s.reg, s.value);
        if (st != USB_CAMERA_NO_ERROR) {
            fail("%s:%d: writing register 0x%x = 0x%x failed: %s", opt.regFile.c_str(), s.line, s.reg, s.value,
                 Senvora_statusText(st));
            rc = EXIT_BOARD;
        }
    }
    // Declared outside the block, like script above, so that the records and the text they point
    // to last until after the board is closed.
    std::vector<Control> controls;
    if (rc == EXIT_OK && !opt.controlFile.empty()) {
        // One record per function set, so that no value is clamped; the
        // first carries the script, which defines the functions.
        size_t n = std::max<size_t>(opt.settings.size(), 1);
        controls.assign(n, Control{});
        for (size_t i = 0; i < n; ++i) {
            Control& c = controls[i];
            c.min = INT64_MIN;
            c.max = INT64_MAX;
            c.code = const_cast<char*>(i == 0 ? script.c_str() : "");
            if (i < opt.settings.size()) {
                std::snprintf(c.name, sizeof c.name, "%s", opt.settings[i].name.c_str());
                std::snprintf(c.func, sizeof c.func, "%s", opt.settings[i].name.c_str());
            }
        }
        // The functions have to be registered before the loop below can call them by name. A
        // script that does not load counts as a usage error, while a control that fails on the
        // board counts as a board error.
        if (Senvora_registerCtrls(h, controls.data(), static_cast<Uint32>(n)) != 0) {
            fail("the control file '%s' does not load (the error is printed above)", opt.controlFile.c_str());
            rc = EXIT_USAGE;
        }
        for (const Setting& s : opt.settings) {
            if (rc != EXIT_OK) break;
            if (Senvora_setCtrl(h, s.name.c_str(), s.value) != 0) {
                fail("setting control %s = %lld failed (the error is printed above)", s.name.c_str(), s.value);
                rc = EXIT_BOARD;
            }
        }
    }
    // With --frames 0 and no --seconds the run ends here, with registers and controls applied and
    // no stream started.
    if (rc == EXIT_OK && (opt.frames > 0 || opt.seconds >= 0)) rc = captureFrames(h, opt, serial);
    Senvora_close(h);
    return rc;
}

}  // namespace

// Entry point: parses the command line, then lists or captures. Returns one
// of the exit codes of ExitCode.
int main(int argc, char** argv) {
    Options opt;
    int rc = parseArgs(argc, argv, opt);
    // -1 means go on; 0 and above are exit codes, so --help ends here with success.
    if (rc >= 0) return rc;
    // Installed before a board is opened. During a capture Ctrl-C then ends the loop in an orderly
    // way instead of killing the process with the stream running.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    if (opt.list) return listBoards(opt);
    return run(opt);
}
