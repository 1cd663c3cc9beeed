// senvora-view's own option parser. It keeps senvora-capture's option names;
// senvora-capture's option table describes that tool's options only, so the
// viewer parses its own with getopt, and reads numbers and the register list
// with the tool's units.
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

#include "loopback.h"
#include "messages.h"
#include "numbers.h"
#include "script_check.h"

namespace senvora_view {
namespace {

// Turns the command line into an Options value in two stages. The getopt loop checks each value's
// range or spelling and stores it, or ends with a message and exit code 1. What depends on several
// options waits until the loop is over: the pixel layout, the token rule, the clash of serial and
// vendor id, and the reading of the register list and control script. Options can therefore come
// in any order, except that --port and --listen overwrite each other.
const char* const kProg = "senvora-view";

using tool::parseFormatName;
using tool::parseI2cModeName;
using tool::parseNumber;  // decimal or 0x hex; 0100 is one hundred
using tool::readWholeFile;


// Splits ADDR:PORT (ADDR may be [v6]); true when both parts are sound.
bool parseListen(const std::string& text, std::string& host, int& port) {
    // The last colon separates the port, so the colons inside an IPv6 address stay in the host:
    // "[::1]:8000" splits into "[::1]" and "8000".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    // Brackets only mark where a v6 address ends, so they are taken off: "[::1]" becomes "::1".
    // The size test keeps a lone "[" from counting as both brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    long long p = 0;
    // An empty host is refused, whether from ":8000" or from "[]:8000" once its brackets are gone.
    // host has been assigned by now, so after false it can differ from what the caller passed in,
    // while port is still untouched.
    if (host.empty() || !parseNumber(text.substr(colon + 1), 0, 65535, p)) return false;
    port = static_cast<int>(p);
    return true;
}

// Codes for options without a short letter. They start at 256, above any character value, so that
// the switch in parseOptions can tell them from letters such as 'd'.
enum {
    OPT_VID = 256, OPT_PIXEL_BITS, OPT_I2C_ADDR, OPT_I2C_MODE, OPT_TRANS_LVL, OPT_CAMERA_TYPE,
    OPT_FORCE_READ, OPT_CONTROLS, OPT_LISTEN, OPT_PORT, OPT_BAYER, OPT_QUALITY, OPT_PREVIEW_RATE, OPT_QUIET,
    OPT_VERSION,
    OPT_RECORD_DIR, OPT_RECORD_MAX,
};

}  // namespace

// Prints --help. Main thread.
void printUsage(FILE* out) {
    // The whole text is one printf format: its three %s take the three kProg arguments, and a
    // literal percent sign would have to be doubled. The defaults quoted are plain text, so a
    // changed default in Options, such as port 8000 or quality 80, must be changed here too.
    std::fprintf(out,
"Usage: %s [board] [image options] [--regs FILE] [--controls FILE]\n"
"                    [--port N | --listen ADDR:PORT]\n"
"\n"
"Open a Senvora camera board and show it live in a web browser: the picture\n"
"with frame number, frames/s, delivered and lost frames and the time stamp,\n"
"the controls of a Lua control script, histogram, sensor registers, PNG and\n"
"raw snapshots, start/stop and the trigger mode.\n"
"\n"
"Boards (the page has a board selector when several are attached):\n"
"  -d, --device N          open the board with index N (see senvora-capture --list;\n"
"                          default 0)\n"
"  -s, --serial SERIAL     open the board with this serial number (text or 32 hex digits)\n"
"      --vid VID           accept any board of this USB vendor id (default: the built-in table)\n"
"\n"
"Image (must match what the sensor's register list sets up):\n"
"  -W, --width N           frame width in pixels (default 640)\n"
"  -H, --height N          frame height in pixels (default 480)\n"
"  -F, --format FMT        raw, rgb, yuv, jpg, mon, raw_d or mon_d (default raw)\n"
"  -B, --pixel-bytes N     bytes per pixel, 1 or 2 (default 1)\n"
"      --pixel-bits N      significant bits per pixel (default 8 * pixel bytes);\n"
"                          16-bit samples are scaled by it for display\n"
"      --i2c-addr A        sensor I2C device address (default 0x36)\n"
"      --i2c-mode M        register address/value width: 8_8, 8_16, 16_8, 16_16 or 16_32\n"
"                          (default 16_16)\n"
"      --trans-lvl N       bulk transfer size N x 2 KiB, 1..128 (default 0: 128 KiB)\n"
"      --camera-type N     model number copied into every frame (default 0)\n"
"      --force-read        deliver frames of unexpected length too\n"
"      --bayer ORDER       colour filter of raw frames: rggb, grbg, gbrg, bggr, or none\n"
"                          for grey (default rggb); the page can change it\n"
"\n"
"Set-up (applied at open, and again when an unplugged board returns):\n"
"  -r, --regs FILE         write the sensor registers listed in FILE, in order. One entry\n"
"                          per line:  REGISTER = VALUE   or   delay MILLISECONDS\n"
"                          numbers decimal or 0x hex; '#' starts a comment\n"
"      --controls FILE     the Lua control script FILE (see docs/controls.md); the\n"
"                          controls its 'controls' table declares appear as sliders\n"
"\n"
"Serving:\n"
"  -p, --port N            serve http://127.0.0.1:N/ (default 8000; 0: any free port)\n"
"      --listen ADDR:PORT  serve on this address instead. Any address but loopback\n"
"                          (for example 0.0.0.0:8000) lets other machines in and then\n"
"                          needs the random access token printed at start: open the\n"
"                          URL printed, which carries it\n"
"  -q, --quality Q         preview JPEG quality 1..100 (default 80)\n"
"      --preview-rate N    preview images per second at most, 1..240 (default 30); each\n"
"                          costs the capture thread one copy of a frame\n"
"      --quiet             print only the URL and errors\n"
"      --record-dir DIR    where the page's recordings go, each a new directory of\n"
"                          PNG files or a .rec file of the USB stream (default:\n"
"                          the current directory)\n"
"      --record-max N      frames a recording ends at (default 100000)\n"
"  -h, --help              this text\n"
"      --version           the SDK version\n"
"\n"
"Several browsers may watch at once; one of them holds control (controls,\n"
"registers, start/stop, trigger) until another takes it over.\n"
"Stop the server with Ctrl-C.\n"
"\n"
"Exit codes:\n"
"  0  stopped by Ctrl-C or SIGTERM\n"
"  1  usage error: bad option, unreadable or malformed register or control file\n"
"  2  the address cannot be served (in use, or not an address of this machine)\n"
"\n"
"Example:\n"
"  %s -W 1280 -H 720 -F yuv --regs sensor.txt --controls controls.lua\n"
"  %s --listen 0.0.0.0:8000 -s CAM0001\n",
        kProg, kProg, kProg);
}

// See the header. Compiles the control script so that one with a syntax
// error stops the start with its error. Main thread.
int parseOptions(int argc, char** argv, Options& opt) {
    // Gives each long name the code that getopt_long returns; a long name with a short form
    // returns that letter, so both reach the same case. A new option needs a row here and a case
    // below, and its letter in the short option string if it has one. The all-zero row ends the
    // table.
    static const option longOpts[] = {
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
        {"bayer", required_argument, nullptr, OPT_BAYER},
        {"regs", required_argument, nullptr, 'r'},
        {"controls", required_argument, nullptr, OPT_CONTROLS},
        {"port", required_argument, nullptr, 'p'},
        {"listen", required_argument, nullptr, OPT_LISTEN},
        {"quality", required_argument, nullptr, 'q'},
        {"preview-rate", required_argument, nullptr, OPT_PREVIEW_RATE},
        {"quiet", no_argument, nullptr, OPT_QUIET},
        {"record-dir", required_argument, nullptr, OPT_RECORD_DIR},
        {"record-max", required_argument, nullptr, OPT_RECORD_MAX},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    SenvoraCfg& c = opt.cfg;
    // Defaults go in before the loop, so that options given by the user overwrite them.
    tool::setImageDefaults(c);
    // -1 stands for "not given"; --pixel-bits accepts 1..16, so no user value can collide with it.
    int pixelBits = -1;

    // Silences getopt's own messages; the ':' and default cases print theirs through tool::fail
    // instead.
    opterr = 0;
    // getopt keeps its position in this global; setting it to 1 starts the scan at the first
    // argument after the program name.
    optind = 1;
    int ch;
    // The leading colon makes getopt return ':' for a missing value, apart from '?' for an unknown
    // option. A letter followed by a colon takes a value; h takes none.
    while ((ch = getopt_long(argc, argv, ":d:s:W:H:F:B:r:p:q:h", longOpts, nullptr)) != -1) {
        // optarg is null for options without a value, and a std::string must not be built from a
        // null pointer.
        std::string arg = optarg ? optarg : "";
        long long v = 0;
        int e = 0;
        // Reports the rejected value and yields 1, so that "return bad(...)" both prints the error
        // and ends with the usage exit code.
        auto bad = [&](const char* what) {
            tool::fail("invalid %s: '%s' (see --help)", what, arg.c_str());
            return 1;
        };
        switch (ch) {
        case 'd':
            // The bounds given to parseNumber are what make the narrowing casts lossless, here and
            // in the cases below. Widen a range only together with the field it is stored in.
            if (!parseNumber(arg, 0, 255, v)) return bad("board index");
            opt.index = static_cast<int>(v);
            break;
        case 's':
            // An empty serial means "select by index" in Options, so accepting one would silently
            // ignore the option.
            if (arg.empty()) return bad("serial");
            opt.serial = arg;
            break;
        case OPT_VID:
            // 0 is refused because a vendor id of 0 reads as "no --vid" in the check after the
            // loop.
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
            if (!parseFormatName(arg, e)) return bad("format");
            c.emImageFmtMode = static_cast<format_mode>(e);
            break;
        case 'B':
            if (!parseNumber(arg, 1, 2, v)) return bad("pixel bytes (1 or 2)");
            c.u8PixelBytes = static_cast<Uint8>(v);
            break;
        case OPT_PIXEL_BITS:
            if (!parseNumber(arg, 1, 16, v)) return bad("pixel bits (1..16)");
            // Kept aside rather than stored, because the default for the bits depends on
            // --pixel-bytes, which may come later on the command line.
            pixelBits = static_cast<int>(v);
            break;
        case OPT_I2C_ADDR:
            if (!parseNumber(arg, 0, 0xFF, v)) return bad("I2C address");
            c.u32I2cAddr = static_cast<Uint32>(v);
            break;
        case OPT_I2C_MODE:
            if (!parseI2cModeName(arg, e)) return bad("I2C mode");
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
        case OPT_BAYER:
            if (arg != "rggb" && arg != "grbg" && arg != "gbrg" && arg != "bggr" && arg != "none")
                return bad("colour filter order (rggb, grbg, gbrg, bggr or none)");
            opt.bayer = arg;
            break;
        // Only the name is kept here. The file is read after the loop, so when the option is
        // repeated just the last one is opened; --controls works the same way.
        case 'r': opt.regFile = arg; break;
        case OPT_CONTROLS: opt.controlFile = arg; break;
        case 'p':
            if (!parseNumber(arg, 0, 65535, v)) return bad("port (0..65535)");
            opt.host = "127.0.0.1";
            opt.port = static_cast<int>(v);
            break;
        case OPT_LISTEN:
            if (!parseListen(arg, opt.host, opt.port)) return bad("listen address (ADDR:PORT)");
            break;
        case 'q':
            if (!parseNumber(arg, 1, 100, v)) return bad("quality (1..100)");
            opt.quality = static_cast<int>(v);
            break;
        case OPT_PREVIEW_RATE:
            if (!parseNumber(arg, 1, 240, v)) return bad("preview rate (1..240)");
            opt.previewRate = static_cast<int>(v);
            break;
        case OPT_QUIET: opt.quiet = true; break;
        case OPT_RECORD_DIR:
            // recordingStem puts a "/" after the directory, so an empty name would turn into a
            // path at the root of the file system.
            if (arg.empty()) return bad("recording directory");
            opt.recordDir = arg;
            break;
        case OPT_RECORD_MAX:
            if (!parseNumber(arg, 1, 100000000, v)) return bad("recording frame limit (1..100000000)");
            opt.recordMax = static_cast<Uint64>(v);
            break;
        // Ends at once: arguments after --help are not looked at, while a bad one before it has
        // already ended the parse. --version behaves alike.
        case 'h': printUsage(stdout); return 0;
        case OPT_VERSION: std::printf("senvora-view %s\n", SENVORA_VERSION); return 0;
        case ':':
            // A value can only be missing when the option is the last argument, and getopt has
            // then stepped past it, so the option is at optind - 1.
            tool::fail("option '%s' needs a value (see --help)", argv[optind - 1]);
            return 1;
        default:
            tool::fail("unknown option '%s' (see --help)", argv[optind - 1]);
            return 1;
        }
    }
    // After the loop optind is the index of the first argument that belongs to no option. The
    // viewer takes none, so a stray word is an error rather than being ignored.
    if (optind < argc) {
        tool::fail("unexpected argument '%s' (see --help)", argv[optind]);
        return 1;
    }
    // Tested after the loop so that the clash is found whichever of the two options came first.
    if (!opt.serial.empty() && c.u16Vid != 0) {
        tool::fail("--serial finds boards of the built-in table only; with --vid pick the board with --device");
        return 1;
    }
    // Must run before the next line raises the byte count. With -F yuv and 1 pixel byte the bits
    // become 8 * 1 = 8; in the other order they would become 16. For raw, -B 2 alone gives 16, and
    // -B 2 --pixel-bits 10 gives 10.
    c.u8PixelBits = static_cast<Uint8>(pixelBits > 0 ? pixelBits : 8 * c.u8PixelBytes);
    // RGB565 and YUYV pixels take two bytes each, so these formats override whatever --pixel-bytes
    // said.
    if (c.emImageFmtMode == FORMAT_MODE_RGB || c.emImageFmtMode == FORMAT_MODE_YUV) c.u8PixelBytes = 2;
    // Derived from the final host, hence after the loop; setting it in the --listen case would
    // leave it stale when a later --port returns to loopback.
    opt.needToken = !tool::isLoopbackHost(opt.host);
    if (!opt.regFile.empty()) {
        // An empty string means the list was read; otherwise it is the message to show. That
        // message goes through "%s" so that a percent sign in it is not taken as a format.
        std::string problem = tool::readRegisterList(opt.regFile, opt.regs);
        if (!problem.empty()) {
            tool::fail("%s", problem.c_str());
            return 1;
        }
    }
    if (!opt.controlFile.empty()) {
        if (!readWholeFile(opt.controlFile, opt.controlScript)) {
            tool::fail("cannot read control file '%s': %s", opt.controlFile.c_str(),
                         std::strerror(errno));
            return 1;
        }
        // Compiled only: its code runs once, when the board is set up.
        std::string error;
        // Checks the text already held in opt.controlScript, so the file is not opened a second
        // time.
        if (!scriptCompiles(opt.controlScript, opt.controlFile, error)) {
            tool::fail("the control file '%s' does not load: %s", opt.controlFile.c_str(), error.c_str());
            return 1;
        }
    }
    // Any value of 0 or more makes main return it as the exit code, so success has to be negative.
    return -1;
}

// See the header. Any thread.
const char* formatName(int fmt) {
    // The shared table is asked first; a null result leaves the names that only the viewer adds.
    if (const char* name = tool::formatNameOf(fmt)) return name;
    return fmt == FORMAT_MODE_STATS ? "stats" : "unknown";
}

}  // namespace senvora_view
