// Board set-up: everything that can be checked without the board first
// (files, the output pattern and its directory), then open, the register
// list and single register accesses, the controls, and the capture.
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

#include <unistd.h>

#include "boards.h"
#include "capture_loop.h"
#include "frame_files.h"
#include "json_out.h"
#include "control_limit.h"
#include "exit_codes.h"
#include "numbers.h"
#include "register_reader.h"
#include "stop.h"

namespace tool {

namespace {

// The controls the script declares (empty when it declares none). Returns
// false, after saying so, when the script does not load or its
// declarations are malformed (the library logged why just before).
bool declaredControls(const Options& opt, const std::string& script, std::vector<Control>& out) {
    Int32 n = Senvora_describeControls(script.c_str(), nullptr, 0);
    if (n >= 0) {
        out.assign(static_cast<size_t>(n), Control{});
        if (n == 0 || Senvora_describeControls(script.c_str(), out.data(), static_cast<Uint32>(n)) == n) return true;
    }
    fail("the control file '%s' does not load, or declares its controls wrongly (the error is printed above)",
         opt.controlFile.c_str());
    return false;
}

// "-" for the ends of the 64-bit range (no limit declared), else the number.
std::string limitText(int64_t v) {
    if (v == INT64_MIN || v == INT64_MAX) return "-";
    return std::to_string(v);
}

// A declared limit for --json: null for the ends of the 64-bit range.
std::string limitJson(int64_t v) { return v == INT64_MIN || v == INT64_MAX ? jsonNull() : jsonInt(v); }

// --list-controls --json: one "controls" object.
void listControlsJson(const std::vector<Control>& declared) {
    JsonValue list = JsonValue::array();
    for (const Control& c : declared)
        list.push(JsonValue::object()
                      .add("func", jsonString(c.func))
                      .add("name", jsonString(c.name))
                      .add("min", limitJson(c.min))
                      .add("max", limitJson(c.max))
                      .add("step", jsonInt(c.step))
                      .add("default", jsonInt(c.def)));
    writeJsonLine(stdout, jsonReport("controls").add("controls", list));
}

// --list-controls: the script's declarations as a table on standard output.
int listControls(const Options& opt, const std::string& script) {
    std::vector<Control> declared;
    if (!declaredControls(opt, script, declared)) return EXIT_USAGE;
    if (opt.json) {
        listControlsJson(declared);
        return EXIT_OK;
    }
    if (declared.empty()) {
        std::printf("%s declares no controls (see docs/controls.md, 'Declaring controls')\n", opt.controlFile.c_str());
        return EXIT_OK;
    }
    std::printf("%-20s  %-24s  %12s  %12s  %6s  %12s\n", "control", "name", "min", "max", "step", "default");
    for (const Control& c : declared)
        std::printf("%-20s  %-24s  %12s  %12s  %6d  %12lld\n", c.func, c.name, limitText(c.min).c_str(),
                    limitText(c.max).c_str(), c.step, static_cast<long long>(c.def));
    return EXIT_OK;
}

// The file name of frame 0 must be creatable: its directory exists and this
// user may write there. Checked before the board is opened. Returns -1 to go
// on, or EXIT_OUTPUT after saying why.
int checkOutputDirectory(const Options& opt, const std::string& serial) {
    std::string first;
    expandPattern(opt.pattern, 0, serial, 0, opt.cfg, extensionFor(opt.save, opt.cfg.emImageFmtMode), first);
    size_t slash = first.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : first.substr(0, slash));
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        int e = errno;
        fail("cannot write frames into '%s': %s%s", dir.c_str(), std::strerror(e),
             e == ENOENT ? " (create the directory, or change -o)" : "");
        return EXIT_OUTPUT;
    }
    return -1;
}

// Hex digits of the register address and value in the configured I2C mode.
void i2cWidths(i2c_mode m, int& regDigits, int& valDigits) {
    regDigits = (m == I2C_MODE_8_8 || m == I2C_MODE_8_16) ? 2 : 4;
    valDigits = (m == I2C_MODE_8_8 || m == I2C_MODE_16_8) ? 2 : (m == I2C_MODE_16_32 ? 8 : 4);
}

// A register access's status for people. Above 255 it is a library status;
// from 1 to 255 the board's own I2C status byte, which some register
// families return as it is (6 bit error, 7 NACK, 10 timeout).
std::string i2cStatusText(Uint32 st) {
    if (st == 0 || st > 255) return Senvora_statusText(st);
    const char* what = st == 6 ? "bit error" : st == 7 ? "NACK: no device answered at the address"
                                             : st == 10 ? "timeout" : "unknown";
    return "I2C status " + std::to_string(st) + " (" + what + ")";
}

// --write-reg and --read-reg, writes first, each with its I2C status on out.
// Returns -1 to go on, or EXIT_BOARD when any access failed.
int registerAccesses(SenvoraHandle h, const Options& opt, FILE* out) {
    int rd = 4, vd = 4, rc = -1;
    i2cWidths(opt.cfg.emI2cMode, rd, vd);
    // --json: one "registers" object listing every access in order.
    JsonValue accesses = JsonValue::array();
    auto access = [&](const char* op, Uint32 reg, Uint32 st, bool withValue, Uint32 value) {
        accesses.push(JsonValue::object()
                          .add("op", jsonString(op))
                          .add("register", jsonUint(reg))
                          .add("value", withValue ? jsonUint(value) : jsonNull())
                          .add("ok", jsonBool(st == USB_CAMERA_NO_ERROR))
                          .add("status", jsonString(i2cStatusText(st))));
    };
    for (const RegWrite& w : opt.writeRegs) {
        Uint32 st = Senvora_writeSensorReg(h, w.reg, w.value);
        if (opt.json) access("write", w.reg, st, true, w.value);
        else std::fprintf(out, "write 0x%0*x = 0x%0*x  %s\n", rd, w.reg, vd, w.value, i2cStatusText(st).c_str());
        if (st != USB_CAMERA_NO_ERROR) rc = EXIT_BOARD;
    }
    for (Uint32 reg : opt.readRegs) {
        Uint32 v = 0;
        Uint32 st = Senvora_readSensorReg(h, reg, &v);
        if (opt.json) access("read", reg, st, st == USB_CAMERA_NO_ERROR, v);
        else if (st == USB_CAMERA_NO_ERROR)
            std::fprintf(out, "read  0x%0*x = 0x%0*x  %s\n", rd, reg, vd, v, i2cStatusText(st).c_str());
        else
            std::fprintf(out, "read  0x%0*x failed  %s\n", rd, reg, i2cStatusText(st).c_str());
        if (st != USB_CAMERA_NO_ERROR) rc = EXIT_BOARD;
    }
    if (opt.json && (!opt.writeRegs.empty() || !opt.readRegs.empty()))
        writeJsonLine(out, jsonReport("registers").add("accesses", accesses));
    std::fflush(out);
    return rc;
}

// Loads the control script, applies the settings in order (clamped to the
// ranges the script declares, unclamped for functions it does not declare)
// and prints the --get values on out. Returns -1 to go on or the exit code.
int applyControls(SenvoraHandle h, const Options& opt, const std::string& script, std::vector<Control>& controls,
                  FILE* out) {
    // The script runs once, on this board: what it declares is registered
    // from that run (the records stay alive in controls while the camera is
    // open). Settings of names it does not declare call the function of
    // that name unclamped.
    controls.assign(kMaxControls, Control{});
    const Int32 n = Senvora_loadCtrls(h, script.c_str(), controls.data(), static_cast<Uint32>(controls.size()));
    if (n < 0) {
        if (g_stop) return EXIT_INTERRUPTED;
        fail("the control file '%s' does not load, or declares its controls wrongly (the error is printed above)",
             opt.controlFile.c_str());
        return EXIT_USAGE;
    }
    if (static_cast<size_t>(n) > controls.size())
        fail("the control file '%s' declares %d controls; only the first %zu are used", opt.controlFile.c_str(),
             static_cast<int>(n), controls.size());
    controls.resize(std::min(static_cast<size_t>(n), controls.size()));
    for (const Setting& s : opt.settings) {
        auto known = std::find_if(controls.begin(), controls.end(),
                                  [&](const Control& c) { return s.name == c.func; });
        if (known != controls.end() && (s.value < known->min || s.value > known->max))
            fail("%s = %lld lies outside its declared range %s..%s: the library clamps it", s.name.c_str(), s.value,
                 limitText(known->min).c_str(), limitText(known->max).c_str());
    }
    for (const Setting& s : opt.settings) {
        if (Senvora_setCtrl(h, s.name.c_str(), s.value) != 0) {
            if (g_stop) return EXIT_INTERRUPTED;
            fail("setting control %s = %lld failed (the error is printed above)", s.name.c_str(), s.value);
            return EXIT_BOARD;
        }
    }
    JsonValue values = JsonValue::object();  // --json: one "values" object
    for (const std::string& name : opt.gets) {
        Int64 v = 0;
        if (Senvora_getCtrl(h, name.c_str(), &v) != 0) {
            if (g_stop) return EXIT_INTERRUPTED;
            fail("reading control %s failed (the reason is printed above)", name.c_str());
            return EXIT_BOARD;
        }
        if (opt.json) values.add(name.c_str(), jsonInt(v));
        else std::fprintf(out, "%s = %lld\n", name.c_str(), static_cast<long long>(v));
    }
    if (opt.json && !opt.gets.empty()) writeJsonLine(out, jsonReport("values").add("values", values));
    std::fflush(out);
    return -1;
}

// The register list, in order, with its delays. Returns -1 or EXIT_BOARD.
int writeRegisterList(SenvoraHandle h, const Options& opt, const std::vector<RegisterStep>& steps) {
    for (const RegisterStep& s : steps) {
        if (g_stop) return EXIT_INTERRUPTED;
        if (s.delay) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.value));
            continue;
        }
        Uint32 st = Senvora_writeSensorReg(h, s.reg, s.value);
        if (st != USB_CAMERA_NO_ERROR) {
            fail("%s:%d: writing register 0x%x = 0x%x failed: %s", opt.regFile.c_str(), s.line, s.reg, s.value,
                 Senvora_statusText(st));
            return st == USB_CAMERA_DEVICE_GONE_ERROR ? EXIT_GONE : EXIT_BOARD;
        }
    }
    return -1;
}

// Everything after open, on the open camera h. Returns the exit code.
int useBoard(SenvoraHandle h, const Options& opt, const std::vector<RegisterStep>& steps, const std::string& script,
             const std::string& serial, const FrameSink* sink) {
    FILE* out = opt.toStdout() ? stderr : stdout;
    if (opt.forceRead) Senvora_enableForceRead(h);
    int rc = writeRegisterList(h, opt, steps);
    if (rc < 0) rc = registerAccesses(h, opt, out);
    std::vector<Control> controls;  // registered while the board is used here
    if (rc < 0 && !opt.controlFile.empty()) rc = applyControls(h, opt, script, controls, out);
    if (rc < 0 && g_stop) rc = EXIT_INTERRUPTED;
    if (rc == EXIT_INTERRUPTED) fail("interrupted during set-up");
    if (rc < 0 && opt.captures()) rc = captureFrames(h, opt, serial, sink);
    return rc < 0 ? EXIT_OK : rc;
}

}  // namespace

// Checks what it can without the board, then opens the selected board,
// sets it up and captures (into sink when given). Returns the exit code.
int run(Options& opt, const FrameSink* sink) {
    std::vector<RegisterStep> steps;
    if (!opt.regFile.empty()) {
        std::string problem = readRegisterList(opt.regFile, steps);
        if (!problem.empty()) {
            fail("%s", problem.c_str());
            return EXIT_USAGE;
        }
    }
    std::string script;
    if (!opt.controlFile.empty() && !readWholeFile(opt.controlFile, script)) {
        fail("cannot read control file '%s': %s", opt.controlFile.c_str(), std::strerror(errno));
        return EXIT_USAGE;
    }
    if (opt.listControls) return listControls(opt, script);
    const bool toFiles = !sink && opt.captures() && opt.save != SaveAs::None && !opt.toStdout();
    if (toFiles) {
        std::string probe, other;
        if (!expandPattern(opt.pattern, 0, "S", 0, opt.cfg, "png", probe)) return EXIT_USAGE;
        expandPattern(opt.pattern, 1, "S", 1, opt.cfg, "png", other);
        bool many = opt.seconds >= 0 || opt.frames > 1;
        if (many && probe == other) {
            fail("output pattern '%s' gives every frame the same name: add {index} or {time}", opt.pattern.c_str());
            return EXIT_USAGE;
        }
    }

    int index = 0;
    std::string serial;
    int rc = selectBoard(opt, index, serial);
    if (rc >= 0) return rc;
    if (toFiles && (rc = checkOutputDirectory(opt, serial)) >= 0) return rc;

    SenvoraHandle h = nullptr;
    if (!opt.recordFile.empty()) Senvora_setRecordFile(opt.recordFile.c_str());
    Uint32 st = Senvora_open(h, &opt.cfg, static_cast<Uint32>(index));
    Senvora_setRecordFile(nullptr);  // an open that failed early took nothing
    if (st != USB_CAMERA_NO_ERROR) {
        rc = explainOpenFailure(index, st);
    } else if (!opt.recordFile.empty() && !Senvora_isRecording(h)) {
        fail("cannot record into '%s' (the library said why above): check the directory and its permissions",
             opt.recordFile.c_str());
        rc = EXIT_OUTPUT;
    } else {
        setStopTarget(h);
        rc = useBoard(h, opt, steps, script, serial, sink);
        setStopTarget(nullptr);
    }
    Senvora_close(h);
    return rc;
}

}  // namespace tool
