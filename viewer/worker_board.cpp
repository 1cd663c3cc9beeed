// Finding, opening and closing the board: the scan, the open with the
// register list and the control script, the banners of what stops an open,
// and the unplug. Worker thread unless said otherwise. See camera_worker.h.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "camera_worker.h"
#include "worker_common.h"

namespace senvora_view {
namespace {

constexpr size_t kMaxControls = 256;     // declarations the page offers

// The permission banner for board index (which may be the board named in
// maybe).
std::string permissionText(int index, const std::string& maybe) {
    return "Permission denied: this user may not open board " + std::to_string(index) + "'s USB device" + maybe +
           ". Install the udev rules and join their group (see docs/permissions.md), then replug the board; "
           "the viewer retries by itself.";
}

}  // namespace

// Senvora_scan's list, one scan at a time; empty when the scan fails.
// Any thread.
std::vector<BoardEntry> CameraWorker::scan() {
    std::lock_guard<std::mutex> lock(scanMutex_);
    if (opt_.cfg.u16Vid != 0) {
        // --vid: the boards of that vendor in list order, as the indexed
        // open counts them; their serials are not read.
        Uint32 n = Senvora_scan_old(nullptr, opt_.cfg.u16Vid);
        std::vector<BoardEntry> out(n > 255 ? 0 : n);
        for (size_t i = 0; i < out.size(); ++i) out[i].index = static_cast<int>(i);
        return out;
    }
    std::vector<SenvoraIndexinfo> info(256);
    Uint32 n = Senvora_scan(info.data());
    std::vector<BoardEntry> out;
    if (n > 255) return out;
    for (Uint32 i = 0; i < n; ++i) {
        BoardEntry b;
        b.index = info[i].u8UsbIndex;
        b.serial = serialText(info[i].u8SerialNum);
        std::memcpy(b.raw, info[i].u8SerialNum, sizeof b.raw);
        out.push_back(b);
    }
    return out;
}

// Finds and opens the wanted board, writes the register list, registers the
// controls (and sets again the values set from a browser), and starts the
// stream when frames are wanted. Sets the banner for whatever stops it.
// Returns true when the board is open. Worker thread.
bool CameraWorker::openBoard() {
    std::vector<BoardEntry> found = scan();
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        boards_ = found;
    }
    if (found.empty()) {
        setBanner("no-board", "error",
                  "No board found. Plug one in ('lsusb' lists USB devices); the viewer opens it when it arrives.");
        return false;
    }
    int index = -1;
    if (!wantSerial_.empty()) {
        for (const BoardEntry& b : found)
            if (serialMatches(wantSerial_, b.raw)) index = b.index;
        if (index < 0) {
            // A board whose serial the scan could not read may be it: the
            // scan could not open that board, so neither may we.
            for (const BoardEntry& b : found)
                if (b.serial.empty()) {
                    setBanner("permission", "error", permissionText(b.index, " (it may be " + wantSerial_ + ")"));
                    return false;
                }
            setBanner("no-board", "error",
                      "No board with serial '" + wantSerial_ + "' is attached (found " +
                          std::to_string(found.size()) + "). Plug it in, or pick another board above.");
            return false;
        }
    } else if (wantIndex_ < static_cast<int>(found.size())) {
        index = wantIndex_;
    } else {
        setBanner("no-board", "error",
                  "No board with index " + std::to_string(wantIndex_) + " (found " + std::to_string(found.size()) +
                      "). Plug it in, or pick another board above.");
        return false;
    }

    SenvoraCfg cfg = image_;
    SenvoraHandle h = nullptr;
    // A libusb context of the camera's own (nothing here needs the default
    // one): its capture calls handle only its own events.
    Senvora_setUsbContextPerCamera(1);
    // A recording asked for is armed for this open only (the viewer makes
    // the only opens of the process), and disarmed whatever the open did.
    if (!boardRecordPath_.empty()) Senvora_setRecordFile(boardRecordPath_.c_str());
    Uint32 st = Senvora_open(h, &cfg, static_cast<Uint32>(index));
    if (!boardRecordPath_.empty()) Senvora_setRecordFile(nullptr);
    if (st != USB_CAMERA_NO_ERROR) {
        if (h) Senvora_close(h);
        // The scan could not read the serial of a board it lists: it could
        // not open it either. That is the permission problem.
        if (opt_.cfg.u16Vid == 0 && found[index].serial.empty() && st == USB_CAMERA_USB_CREATE_ERROR)
            setBanner("permission", "error", permissionText(index, ""));
        else if (st == USB_CAMERA_DEVICE_BUSY_ERROR)
            setBanner("error", "error",
                      "Board " + std::to_string(index) +
                          " is in use by another program. Close that program; the viewer retries by itself.");
        else if (st == USB_CAMERA_SIZE_EXCEED_ERROR)
            setBanner("error", "error",
                      "The image options are out of range (width and height 1..65535, pixel bytes 1 or 2): "
                      "restart senvora-view with sound values.");
        else
            setBanner("error", "error",
                      "Cannot open board " + std::to_string(index) + ": " + statusName(st) +
                          ". The viewer retries by itself.");
        return false;
    }
    if (opt_.forceRead) Senvora_enableForceRead(h);
    std::string warning;
    for (const RegStep& s : opt_.regs) {
        if (s.delay) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.value));
            continue;
        }
        Uint32 rs = Senvora_writeSensorReg(h, s.reg, s.value);
        if (rs != 0 && warning.empty()) {
            char buf[200];
            std::snprintf(buf, sizeof buf, "%s:%d: writing register 0x%x = 0x%x failed: %s", opt_.regFile.c_str(),
                          s.line, s.reg, s.value, statusName(rs).c_str());
            warning = buf;
        }
    }
    if (!opt_.controlScript.empty()) loadControls(h, warning);
    const bool recording = !boardRecordPath_.empty() && Senvora_isRecording(h) == 1;
    if (!boardRecordPath_.empty() && !recording) {
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.boardRecordMessage = "cannot write " + boardRecordPath_ +
                                     " (see the terminal): start senvora-view with --record-dir DIR where it may write";
        boardRecordPath_.clear();
    }
    Uint8 devType = 0, infType = 0;
    Senvora_getUsbType(h, &devType, &infType);
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        handle_ = h;
    }
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.boardIndex = index;
        status_.serial = found[index].serial;
        status_.usbType = devType;
        status_.cfg = cfg;
        status_.trigger = false;
        status_.state = "stopped";
        status_.framesRead = 0;  // of this open's stream, when it starts
        status_.boardRecording = recording;
        status_.boardRecordArmed = false;
        status_.bannerKind = warning.empty() ? "" : "warning";
        status_.banner = warning;
    }
    wantIndex_ = index;
    if (!found[index].serial.empty()) wantSerial_ = found[index].serial;
    restarts_ = 0;
    if (!opt_.quiet)
        std::printf("senvora-view: opened board %d (serial %s)\n", index,
                    found[index].serial.empty() ? "not read" : found[index].serial.c_str());
    std::fflush(stdout);
    return true;
}

// Runs the control script on the newly opened board h, once
// (Senvora_loadCtrls): its declarations become the page's controls, keeping
// the values set from a browser, which are set again. The first problem
// goes into warning. Worker thread, before h is published.
void CameraWorker::loadControls(SenvoraHandle h, std::string& warning) {
    records_.assign(kMaxControls, Control{});
    lastLogLine().clear();
    Int32 n = Senvora_loadCtrls(h, opt_.controlScript.c_str(), records_.data(), static_cast<Uint32>(records_.size()));
    if (n < 0) {
        records_.clear();
        if (warning.empty())
            warning = "the control script " + opt_.controlFile + " failed on the board" +
                      (lastLogLine().empty() ? std::string(" (see the terminal)") : ": " + lastLogLine()) +
                      ". Fix the script and start senvora-view again.";
        return;
    }
    if (static_cast<size_t>(n) > records_.size() && warning.empty())
        warning = "the control script declares " + std::to_string(n) + " controls; the page offers the first " +
                  std::to_string(records_.size());
    // records_ is the registered table now: read, never resized, until the close.
    const size_t count = std::min(static_cast<size_t>(n), records_.size());
    std::vector<ControlInfo> before = controls();
    std::vector<ControlInfo> now;
    for (size_t i = 0; i < count; ++i) {
        const Control& c = records_[i];
        ControlInfo ci;
        ci.func = c.func;
        ci.name = c.name[0] ? c.name : c.func;
        ci.min = c.min;
        ci.max = c.max;
        ci.step = c.step > 0 ? c.step : 1;
        ci.def = c.def;
        ci.value = c.def;
        for (const ControlInfo& b : before)
            if (b.func == ci.func && b.applied) {
                ci.value = std::min(std::max(b.value, ci.min), ci.max);
                ci.applied = true;
                if (Senvora_setCtrl(h, ci.func.c_str(), ci.value) != 0 && warning.empty())
                    warning = "setting " + ci.func + " again after the reopen failed (see the terminal)";
            }
        now.push_back(ci);
    }
    std::lock_guard<std::mutex> lock(statusMutex_);
    controls_ = now;
    status_.controlsVersion++;
}

// Stops the stream and closes the board, if one is open. Worker thread.
void CameraWorker::closeBoard() {
    stopStream();
    // No other thread's call may be in flight on the handle it frees.
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (handle_) Senvora_close(handle_);
    handle_ = nullptr;
    records_.clear();
    // The close ends the board's recording, if it made one: the next open
    // records only when asked again.
    boardRecordPath_.clear();
    std::lock_guard<std::mutex> slock(statusMutex_);
    status_.boardRecording = false;
    status_.boardRecordArmed = false;
}

// True when the open board is still on the bus (by serial; without a
// readable serial, when any board is). Worker thread.
bool CameraWorker::boardPresent() {
    std::vector<BoardEntry> found = scan();
    std::string serial = status().serial;
    if (serial.empty()) return !found.empty();
    for (const BoardEntry& b : found)
        if (b.serial == serial) return true;
    return false;
}

// Closes the board that left the bus and shows the unplug banner; the
// loop reopens it when it returns. Worker thread.
void CameraWorker::lostBoard(const std::string& why) {
    closeBoard();
    std::string serial = status().serial;
    setBanner("gone", "error",
              "The board" + (serial.empty() ? std::string() : " " + serial) + " was disconnected (" + why +
                  "). Plug it in again: the viewer reopens it by itself.");
    nextOpen_ = Clock::now() + kReopenEvery;
    if (!opt_.quiet) std::printf("senvora-view: the board was disconnected (%s)\n", why.c_str());
    std::fflush(stdout);
}

}  // namespace senvora_view
