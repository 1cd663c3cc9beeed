// The command line: the help text and the option parser.
#include "options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <getopt.h>

#include "messages.h"
#include "numbers.h"

namespace tool {

// Prints the help text to the given stream.
void usage(FILE* out) {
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


namespace {

struct NamedValue {
    const char* name;
    int value;
};

const NamedValue kFormats[] = {
    {"raw", FORMAT_MODE_RAW}, {"rgb", FORMAT_MODE_RGB},     {"yuv", FORMAT_MODE_YUV},
    {"jpg", FORMAT_MODE_JPG}, {"jpeg", FORMAT_MODE_JPG},    {"mon", FORMAT_MODE_MON},
    {"raw_d", FORMAT_MODE_RAW_D}, {"mon_d", FORMAT_MODE_MON_D},
};
const NamedValue kI2cModes[] = {
    {"8_8", I2C_MODE_8_8},     {"8_16", I2C_MODE_8_16},   {"16_8", I2C_MODE_16_8},
    {"16_16", I2C_MODE_16_16}, {"16_32", I2C_MODE_16_32},
};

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

enum LongOnly {
    OPT_VID = 1000, OPT_PIXEL_BITS, OPT_I2C_ADDR, OPT_I2C_MODE, OPT_TRANS_LVL, OPT_CAMERA_TYPE,
    OPT_FORCE_READ, OPT_CONTROLS, OPT_SET, OPT_TIMEOUT, OPT_QUIET, OPT_VERSION,
};

}  // namespace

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
    int pixelBits = -1;
    bool framesGiven = false;

    opterr = 0;
    int ch;
    while ((ch = getopt_long(argc, argv, ":ld:s:W:H:F:B:r:n:t:f:o:q:h", longOpts, nullptr)) != -1) {
        std::string arg = optarg ? optarg : "";
        long long v = 0;
        int e = 0;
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
    if (opt.seconds >= 0 && framesGiven) {
        fail("give --frames or --seconds, not both");
        return EXIT_USAGE;
    }
    if (!opt.settings.empty() && opt.controlFile.empty()) {
        fail("--set needs --controls FILE that defines the control functions");
        return EXIT_USAGE;
    }
    c.u8PixelBits = static_cast<Uint8>(pixelBits > 0 ? pixelBits : 8 * c.u8PixelBytes);
    return -1;
}

}  // namespace tool
