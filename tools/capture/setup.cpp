// Board set-up.
#include "setup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <libusb.h>

#include "boards.h"
#include "capture_loop.h"
#include "frame_files.h"
#include "messages.h"
#include "register_file.h"

namespace tool {

namespace {

bool readWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

}  // namespace

// Opens the selected board, applies registers and controls, captures.
int run(Options& opt) {
    std::vector<RegStep> steps;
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
    if (static_cast<size_t>(index) < usb.size() && usb[index].openError == LIBUSB_ERROR_ACCESS) {
        printPermissionHelp(usb[index]);
        return EXIT_PERMISSION;
    }

    SenvoraHandle h = nullptr;
    Uint32 st = Senvora_open(h, &opt.cfg, static_cast<Uint32>(index));
    int rc = EXIT_OK;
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
    if (rc == EXIT_OK && (opt.frames > 0 || opt.seconds >= 0)) rc = captureFrames(h, opt, serial);
    Senvora_close(h);
    return rc;
}


}  // namespace tool
