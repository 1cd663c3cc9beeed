/* Board configurations: the presets and the key=value settings that the
 * emulated bus, the runner and the USB gadget share (senvora_emu.h). */
#include "emu_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

#ifndef SENVORA_USB2_VID
#error "SENVORA_USB2_VID and the other ids come from the build (CMake cache)"
#endif

namespace {

// Base 0 lets strtoul take decimal, 0x hex and leading-zero octal, so "0x36" is 54 and "010" is 8.
// The whole string must be a number no greater than max; on failure *out is left untouched, and
// null or empty text fails.
bool parse_uint(const char* s, unsigned long max, unsigned long* out)
{
    if (!s || !*s)
        return false;
    char* end = nullptr;
    // strtoul reports overflow through errno but never clears it, so a stale value from an earlier
    // call would make a good number fail the check below.
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

// Names match without regard to case; anything else may be a plain number from 0 to 255, which is
// stored even if no name stands for it. *out changes only on success.
bool parse_format(const char* s, uint32_t* out)
{
    static const struct { const char* name; uint32_t v; } names[] = {
        {"raw", FORMAT_MODE_RAW}, {"rgb", FORMAT_MODE_RGB}, {"yuv", FORMAT_MODE_YUV},
        {"jpg", FORMAT_MODE_JPG}, {"jpeg", FORMAT_MODE_JPG}, {"mon", FORMAT_MODE_MON},
        {"raw_d", FORMAT_MODE_RAW_D}, {"mon_d", FORMAT_MODE_MON_D}, {"stats", FORMAT_MODE_STATS}};
    for (auto& n : names)
        if (strcasecmp(s, n.name) == 0) {
            *out = n.v;
            return true;
        }
    unsigned long v;
    if (parse_uint(s, 255, &v)) {
        *out = uint32_t(v);
        return true;
    }
    return false;
}

// Clearing first removes the tail of a longer earlier serial. Text that fills the field or exceeds
// it is cut to the field's size and leaves no terminating zero, so readers must bound their reads
// by that size.
void set_serial(senvora_emu_board_config* cfg, const char* text)
{
    memset(cfg->serial, 0, sizeof cfg->serial);
    memcpy(cfg->serial, text, strnlen(text, sizeof cfg->serial));
}

}  // namespace

extern "C" {

/* Presets; see the header. Returns 0, or -1 for an unknown preset. */
int senvora_emu_board_config_init(senvora_emu_board_config* cfg, const char* preset)
{
    if (!cfg)
        return -1;
    // The usb2 values go in before the preset name is looked at: the other presets override only
    // what differs, and fields not named here, such as busnum and link, start at zero.
    memset(cfg, 0, sizeof *cfg);
    cfg->vid = SENVORA_USB2_VID;
    cfg->pid = SENVORA_USB2_PID_1;
    cfg->bcd_device = 0x0020;
    cfg->bcd_usb = 0x0200;
    cfg->speed = 480;
    cfg->fw_major = 3;
    cfg->fw_minor = 20;
    cfg->has_cpld = 1;
    cfg->cpld_version = 40;
    cfg->cpld_year = 21;
    cfg->cpld_month = 6;
    cfg->cpld_day = 6;
    cfg->sensor_count = 1;
    cfg->sensor_addr[0] = 0x36;
    // Board::sensor_written follows exposure, gain and frame rate only on the first configured
    // sensor, and only when its registers are 16-bit.
    cfg->sensor_reg_bits[0] = 16;
    cfg->framing = SENVORA_EMU_FRAMING_MARKER;
    cfg->source = SENVORA_EMU_SOURCE_PATTERN;
    cfg->format = FORMAT_MODE_RAW;
    cfg->width = 640;
    cfg->height = 480;
    cfg->pixel_bytes = 1;
    cfg->fps = 0;
    set_serial(cfg, "EMU-USB2-0000001");
    if (!preset || strcmp(preset, "usb2") == 0)
        return 0;
    if (strcmp(preset, "usb2b") == 0) {
        cfg->pid = SENVORA_USB2_PID_2;
        cfg->bcd_device = 0x0010;
        cfg->fw_major = 2;
        cfg->fw_minor = 10;
        cfg->cpld_version = 20;
        cfg->cpld_year = 18;
        cfg->cpld_month = 1;
        cfg->cpld_day = 1;
        set_serial(cfg, "EMU-USB2B-000001");
        return 0;
    }
    if (strcmp(preset, "usb3") == 0 || strcmp(preset, "usb3m") == 0) {
        // The strcmp above leaves two possible names, so index 4 is either the 'm' or the
        // terminating zero of "usb3".
        const bool m = preset[4] == 'm';
        cfg->vid = SENVORA_USB3_VID;
        cfg->pid = m ? SENVORA_USB3_PID_2 : SENVORA_USB3_PID_1;
        cfg->bcd_device = 0x0030;
        // At 0x0300 or above, Board accepts the start and stop requests 0xA1 and 0xA2, which it
        // stalls on the usb2 presets.
        cfg->bcd_usb = 0x0320;
        cfg->speed = 5000;
        cfg->fw_minor = 22;
        cfg->cpld_year = 22;
        cfg->cpld_month = 3;
        cfg->cpld_day = 15;
        cfg->framing = m ? SENVORA_EMU_FRAMING_MARKER : SENVORA_EMU_FRAMING_HEADER;
        set_serial(cfg, m ? "EMU-USB3M-000001" : "EMU-USB3-0000001");
        return 0;
    }
    // An unknown preset fails, but cfg has by then been overwritten with the usb2 values.
    return -1;
}

/* key=value settings; see the header and docs/emulator.md. */
int senvora_emu_board_config_set(senvora_emu_board_config* cfg, const char* key, const char* value)
{
    // Each branch below validates its value before storing anything, so a -1 leaves cfg as it was.
    if (!cfg || !key || !value)
        return -1;
    unsigned long v = 0;
    const std::string k = key;
    if (k == "vid" || k == "pid" || k == "bcd_device" || k == "bcd_usb") {
        if (!parse_uint(value, 0xFFFF, &v))
            return -1;
        uint16_t* f = k == "vid" ? &cfg->vid : k == "pid" ? &cfg->pid : k == "bcd_device" ? &cfg->bcd_device
                                                                                          : &cfg->bcd_usb;
        *f = uint16_t(v);
        return 0;
    }
    // Speed and bcd_usb are set independently: speed picks packet sizes and the companion
    // descriptor, bcd_usb the streaming requests. Turning a usb2 preset into a USB 3 board by keys
    // takes both.
    if (k == "speed") {
        if (!parse_uint(value, 100000, &v) || (v != 5000 && v != 480))
            return -1;
        cfg->speed = uint32_t(v);
        return 0;
    }
    if (k == "bus") {
        if (!parse_uint(value, 255, &v))
            return -1;
        cfg->busnum = uint32_t(v);
        return 0;
    }
    if (k == "serial") {
        set_serial(cfg, value);
        return 0;
    }
    if (k == "fw") { /* major.minor */
        unsigned a, b;
        char c;
        // The extra %c detects trailing text: "3.20" converts two items and passes, "3.20x"
        // converts three and fails, "3" converts one and fails.
        if (sscanf(value, "%u.%u%c", &a, &b, &c) != 2 || a > 255 || b > 255)
            return -1;
        cfg->fw_major = uint8_t(a);
        cfg->fw_minor = uint8_t(b);
        return 0;
    }
    if (k == "cpld") {
        if (!parse_uint(value, 1, &v))
            return -1;
        cfg->has_cpld = uint8_t(v);
        return 0;
    }
    if (k == "cpld_version") {
        if (!parse_uint(value, 255, &v))
            return -1;
        cfg->cpld_version = uint8_t(v);
        return 0;
    }
    if (k == "cpld_date") { /* yy-mm-dd */
        unsigned y, m, d;
        char c;
        // %u reads decimal, so "08" is a valid month here, whereas parse_uint would take it as
        // octal and refuse it.
        if (sscanf(value, "%u-%u-%u%c", &y, &m, &d, &c) != 3 || y > 255 || m > 255 || d > 255)
            return -1;
        cfg->cpld_year = uint8_t(y);
        cfg->cpld_month = uint8_t(m);
        cfg->cpld_day = uint8_t(d);
        return 0;
    }
    if (k == "sensor") { /* addr[/bits][:addr[/bits]]... */
        // The list is built in a copy, so a bad item halfway through leaves the old sensors in
        // place. A good list replaces them all, and an empty value gives a board with no sensors.
        senvora_emu_board_config tmp = *cfg;
        tmp.sensor_count = 0;
        std::string s = value;
        size_t pos = 0;
        // For "0x36:0x50/8" the first pass stores 0x36 with the default 16 bits, the second 0x50
        // with 8. Allowing pos to equal the size makes a trailing colon yield an empty item, which
        // parse_uint rejects.
        while (pos <= s.size() && !s.empty()) {
            size_t end = s.find(':', pos);
            std::string item = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            std::string bits = "16";
            size_t slash = item.find('/');
            if (slash != std::string::npos) {
                bits = item.substr(slash + 1);
                item = item.substr(0, slash);
            }
            unsigned long a, b;
            // The count is tested first, which keeps the writes below inside the sensor arrays.
            if (tmp.sensor_count >= SENVORA_EMU_MAX_SENSORS || !parse_uint(item.c_str(), 255, &a) ||
                !parse_uint(bits.c_str(), 16, &b) || (b != 8 && b != 16))
                return -1;
            tmp.sensor_addr[tmp.sensor_count] = uint8_t(a);
            tmp.sensor_reg_bits[tmp.sensor_count] = uint8_t(b);
            ++tmp.sensor_count;
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        *cfg = tmp;
        return 0;
    }
    if (k == "framing") {
        if (strcmp(value, "marker") == 0)
            cfg->framing = SENVORA_EMU_FRAMING_MARKER;
        else if (strcmp(value, "header") == 0)
            cfg->framing = SENVORA_EMU_FRAMING_HEADER;
        else
            return -1;
        return 0;
    }
    if (k == "source") {
        // The position in this table is stored as the source value, so its order must match the
        // SENVORA_EMU_SOURCE constants.
        static const char* names[] = {"pattern", "jpeg", "stats", "caller"};
        for (uint32_t i = 0; i < 4; ++i)
            if (strcmp(value, names[i]) == 0) {
                cfg->source = i;
                // Choosing jpeg also overwrites the format, so key order matters: a format key
                // given afterwards wins, one given before is lost. Other sources leave the format
                // alone.
                if (i == SENVORA_EMU_SOURCE_JPEG)
                    cfg->format = FORMAT_MODE_JPG;
                return 0;
            }
        return -1;
    }
    if (k == "format")
        return parse_format(value, &cfg->format) ? 0 : -1;
    if (k == "width" || k == "height") {
        if (!parse_uint(value, 65535, &v) || v == 0)
            return -1;
        (k == "width" ? cfg->width : cfg->height) = uint32_t(v);
        return 0;
    }
    if (k == "pixel_bytes") {
        if (!parse_uint(value, 2, &v) || v == 0)
            return -1;
        cfg->pixel_bytes = uint32_t(v);
        return 0;
    }
    if (k == "link") {
        // As with source, the table position is the stored value; "none" is 0, which is also what
        // the presets leave.
        static const char* names[] = {"none", "usb2", "usb3"};
        for (uint32_t i = 0; i < 3; ++i)
            if (strcmp(value, names[i]) == 0) {
                cfg->link = i;
                return 0;
            }
        return -1;
    }
    if (k == "fps") {
        char* end = nullptr;
        double f = strtod(value, &end);
        // Empty text needs its own test because strtod then stops at the terminator and returns 0.
        // Writing !(f >= 0) rejects NaN as well as negative rates, since comparisons with NaN are
        // false.
        if (!*value || *end || !(f >= 0))
            return -1;
        cfg->fps = f;
        return 0;
    }
    return -1;
}

}  // extern "C"
