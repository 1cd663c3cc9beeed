// The boards on the bus.
#include "boards.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "json_out.h"
#include "serial_text.h"
#include "exit_codes.h"

namespace tool {

// The boards the library accepts for vidFilter (0: its table), in the
// order of the indexed open, each probed for whether this user may open it
// (Senvora_listBoards). Returns false when the library cannot list devices.
bool findUsbBoards(Uint16 vidFilter, std::vector<UsbBoard>& boards) {
    std::vector<SenvoraBoardInfo> info(8);
    for (;;) {
        info[0].u32Size = sizeof(SenvoraBoardInfo);
        Int32 n = Senvora_listBoards(vidFilter, 1, info.data(), static_cast<Uint32>(info.size()));
        if (n < 0) return false;
        if (static_cast<size_t>(n) > info.size()) {  // more boards than room: again, with room for all
            info.assign(static_cast<size_t>(n) + 8, SenvoraBoardInfo{});
            continue;
        }
        for (Int32 i = 0; i < n; ++i) {
            UsbBoard b;
            b.bus = info[i].u8Bus;
            b.address = info[i].u8Address;
            b.vid = info[i].u16Vid;
            b.pid = info[i].u16Pid;
            b.access = info[i].u8Access;
            boards.push_back(b);
        }
        return true;
    }
}

// The serial number as the tool shows it: serialText, or "-" when the
// board's serial could not be read.
std::string shownSerial(const Uint8* s) {
    std::string text = serialText(s);
    return text.empty() ? "-" : text;
}

// The library's scan: serials of the accepted boards, index k for the k-th.
// Returns false when the scan itself reports an error.
bool scanBoards(std::vector<SenvoraIndexinfo>& out) {
    Uint32 n = Senvora_scan(nullptr);
    if (n == USB_CAMERA_USB_CREATE_ERROR) return false;
    // The scan has no capacity argument: leave room for boards plugged in
    // between the count and the scan, and never read past what was given.
    std::vector<SenvoraIndexinfo> table(std::min<Uint32>(n, 256) + 32);
    std::memset(table.data(), 0, table.size() * sizeof(SenvoraIndexinfo));
    n = Senvora_scan(table.data());
    if (n == USB_CAMERA_USB_CREATE_ERROR) return false;
    table.resize(std::min<size_t>(n, table.size()));
    out = table;
    return true;
}

// Tells, on standard error, how to give this user access to board b.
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

namespace {

// The USB type for people from the device and interface types.
const char* usbTypeText(int dev, int inf) {
    if (dev == 2) return "USB 2";
    if (dev == 3) return inf == 3 ? "USB 3" : "USB 3 (USB 2 link)";
    if (dev == 1) return "USB 1";
    return "?";
}

// What --list shows of one board besides its index, serial and node.
struct BoardDetails {
    std::string usb = "-", fw = "-", cpld = "-", date = "-";
    std::string serial;  // read from the board's user data (for --vid); empty when not read
    int usbType = 0;     // the device USB type 1 to 4 (4: a USB 3 board on a USB 2 link); 0 unknown
    int cpldVersion = -1;
};

// Where the board keeps its serial: the last 16 bytes of its user data.
constexpr Uint16 kSerialAddr = 1008;

// Opens board index briefly to read its USB type, firmware and CPLD, and
// with readSerial its serial. Returns the open status.
Uint32 describeBoard(int index, Uint16 vid, bool readSerial, BoardDetails& out) {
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
        if (Senvora_getUsbType(h, &dev, &inf) == USB_CAMERA_NO_ERROR) {
            out.usb = usbTypeText(dev, inf);
            out.usbType = dev == 3 && inf != 3 ? 4 : dev;
        }
        Uint8 v[2] = {0, 0};
        if (Senvora_getboardConfig(h, 0x80, 0, 0, 2, v) == USB_CAMERA_NO_ERROR) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%u.%u", v[0], v[1]);
            out.fw = buf;
        }
        Uint32 r[4] = {0, 0, 0, 0};
        const Uint32 regs[4] = {0, 5, 6, 7};
        bool ok = true;
        for (int i = 0; i < 4; ++i)
            ok = ok && Senvora_readReg_8_8(h, 0x46, regs[i], &r[i]) == USB_CAMERA_NO_ERROR;
        if (ok) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%u", r[0] & 0xFF);
            out.cpld = buf;
            out.cpldVersion = int(r[0] & 0xFF);
            std::snprintf(buf, sizeof buf, "20%02u-%02u-%02u", r[1] & 0xFF, r[2] & 0xFF, r[3] & 0xFF);
            out.date = buf;
        }
        Uint8 serial[16] = {};
        if (readSerial && Senvora_readUserData(h, kSerialAddr, sizeof serial, serial) == USB_CAMERA_NO_ERROR)
            out.serial = shownSerial(serial);
    }
    Senvora_close(h);
    return st;
}

}  // namespace

// The first board this user may not open, or null.
const UsbBoard* firstDenied(const std::vector<UsbBoard>& usb) {
    for (const UsbBoard& b : usb)
        if (b.denied()) return &b;
    return nullptr;
}

// What an open status means for the user, and the exit code it ends with:
// the busy and permission cases have their own. Prints the message.
int explainOpenFailure(int index, Uint32 st) {
    if (st == USB_CAMERA_DEVICE_BUSY_ERROR) {
        fail("board %d is in use by another program (%s): close the other program, or pick another board "
             "with -d or -s",
             index, Senvora_statusText(st));
        return EXIT_BUSY;
    }
    if (st == USB_CAMERA_DEVICE_GONE_ERROR) {
        fail("board disconnected while it was being opened (%s)", Senvora_statusText(st));
        return EXIT_GONE;
    }
    fail("cannot open board %d: %s", index, Senvora_statusText(st));
    if (st == USB_CAMERA_SIZE_EXCEED_ERROR)
        fail("the image options are out of range (width and height 1..65535, pixel bytes 1 or 2)");
    else if (st == USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR)
        fail("this board's firmware does not support --i2c-mode 16_32");
    return EXIT_BOARD;
}

namespace {

// A text field of --list --json: null for "-" (unknown).
std::string jsonText(const std::string& s) { return s == "-" ? jsonNull() : jsonString(s); }

// One board of --list --json; state is "ok", "permission denied", "busy"
// or "open failed" (status then names the library's status).
JsonValue jsonBoard(size_t index, const std::string& serial, const BoardDetails& d, const std::string& node,
                    const char* state, Uint32 status) {
    JsonValue b = JsonValue::object();
    b.add("index", jsonUint(index)).add("serial", jsonText(serial)).add("usb", jsonText(d.usb));
    b.add("usb_type", d.usbType ? jsonInt(d.usbType) : jsonNull()).add("firmware", jsonText(d.fw));
    b.add("cpld", d.cpldVersion >= 0 ? jsonInt(d.cpldVersion) : jsonNull()).add("cpld_date", jsonText(d.date));
    b.add("device", jsonText(node)).add("state", jsonString(state));
    b.add("status", status == USB_CAMERA_NO_ERROR ? jsonNull() : jsonString(Senvora_statusText(status)));
    return b;
}

}  // namespace

// --list (with --json one "boards" object). Returns EXIT_OK, EXIT_NO_BOARD
// when there is none, or EXIT_PERMISSION when a listed board may not be
// opened.
int listBoards(const Options& opt) {
    std::vector<UsbBoard> usb;
    findUsbBoards(opt.cfg.u16Vid, usb);
    std::vector<SenvoraIndexinfo> scan;
    if (!scanBoards(scan)) {
        fail("the scan failed (%s)", Senvora_statusText(USB_CAMERA_USB_CREATE_ERROR));
        return EXIT_BOARD;
    }
    const bool byVid = opt.cfg.u16Vid != 0;
    if (byVid) {
        // The scan knows only the table; with --vid the indices are those of
        // the library's list, which is what the indexed open counts, and each
        // board's serial is read while it is open for its details.
        scan.assign(usb.size(), SenvoraIndexinfo{});
        for (size_t i = 0; i < usb.size(); ++i) scan[i].u8UsbIndex = static_cast<Uint8>(i);
    }
    size_t count = std::max(scan.size(), usb.size());
    JsonValue rows = JsonValue::array();
    if (count == 0) {
        if (opt.json) writeJsonLine(stdout, jsonReport("boards").add("boards", rows));
        else std::printf("no boards found\n");
        return EXIT_NO_BOARD;
    }
    if (!opt.json)
        std::printf("%-5s  %-16s  %-18s  %-8s  %-4s  %-10s  %s\n", "index", "serial", "usb", "firmware",
                    "cpld", "cpld date", "device");
    for (size_t k = 0; k < count; ++k) {
        std::string serial = k < scan.size() ? shownSerial(scan[k].u8SerialNum) : "-";
        BoardDetails d;
        std::string node = "-", note;
        const char* state = "ok";
        Uint32 st = USB_CAMERA_NO_ERROR;
        if (k < usb.size()) {
            node = usb[k].node();
            if (usb[k].denied()) {
                note = "  permission denied";
                state = "permission denied";
                st = USB_CAMERA_USB_CREATE_ERROR;
            }
        }
        if (note.empty()) {
            st = describeBoard(static_cast<int>(k), opt.cfg.u16Vid, byVid, d);
            if (st == USB_CAMERA_DEVICE_BUSY_ERROR) {
                note = "  in use by another program";
                state = "busy";
            } else if (st != USB_CAMERA_NO_ERROR) {
                note = std::string("  open failed: ") + Senvora_statusText(st);
                state = "open failed";
            }
            if (!d.serial.empty()) serial = d.serial;
        }
        if (opt.json) {
            rows.push(jsonBoard(k, serial, d, node, state, st));
            continue;
        }
        std::printf("%-5zu  %-16s  %-18s  %-8s  %-4s  %-10s  %s%s\n", k, serial.c_str(), d.usb.c_str(),
                    d.fw.c_str(), d.cpld.c_str(), d.date.c_str(), node.c_str(), note.c_str());
    }
    if (opt.json) writeJsonLine(stdout, jsonReport("boards").add("boards", rows));
    std::fflush(stdout);
    if (const UsbBoard* b = firstDenied(usb)) {
        printPermissionHelp(*b);
        return EXIT_PERMISSION;
    }
    return EXIT_OK;
}

// Finds the board the options select (-d or -s) without opening it: its
// index for Senvora_open and its serial for the output pattern. Returns -1
// to go on, or the exit code (no board, none with that index or serial,
// permission denied) after saying why.
int selectBoard(const Options& opt, int& index, std::string& serial) {
    std::vector<UsbBoard> usb;
    findUsbBoards(opt.cfg.u16Vid, usb);
    std::vector<SenvoraIndexinfo> scan;
    if (!scanBoards(scan)) scan.clear();
    size_t count = std::max(scan.size(), usb.size());
    if (count == 0) {
        fail("no board found (is it plugged in? 'lsusb' lists USB devices)");
        return EXIT_NO_BOARD;
    }
    index = opt.index;
    serial = "-";
    if (!opt.serial.empty()) {
        index = -1;
        for (size_t k = 0; k < scan.size(); ++k)
            if (serialMatches(opt.serial, scan[k].u8SerialNum)) {
                index = static_cast<int>(k);
                break;
            }
        if (index < 0) {
            fail("no board with serial '%s' (found %zu board%s; --list shows them)", opt.serial.c_str(), count,
                 count == 1 ? "" : "s");
            if (const UsbBoard* b = firstDenied(usb)) {
                printPermissionHelp(*b);
                return EXIT_PERMISSION;
            }
            return EXIT_NO_BOARD;
        }
    } else if (static_cast<size_t>(index) >= count) {
        fail("no board with index %d (found %zu; --list shows them)", index, count);
        return EXIT_NO_BOARD;
    }
    if (static_cast<size_t>(index) < scan.size()) serial = shownSerial(scan[index].u8SerialNum);
    if (static_cast<size_t>(index) < usb.size() && usb[index].denied()) {
        printPermissionHelp(usb[index]);
        return EXIT_PERMISSION;
    }
    return -1;
}

}  // namespace tool
