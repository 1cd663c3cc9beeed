// The camera thread: open, reopen, capture, publish. See camera_worker.h.
#include "camera_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "log_lines.h"

namespace senvora_view {
namespace {

constexpr int kTriggerWaitMs = 300;      // one trigger-mode wait; bounds a queued operation's delay
constexpr auto kCopyAtLeastEvery = std::chrono::milliseconds(100);  // for status, histogram, snapshots
constexpr auto kReopenEvery = std::chrono::milliseconds(500);
constexpr auto kStatsEvery = std::chrono::milliseconds(100);
constexpr auto kMismatchWindow = std::chrono::seconds(2);
constexpr size_t kPoolSize = 3;
constexpr size_t kMaxControls = 256;     // declarations the page offers

std::string statusName(Uint32 st) { return Senvora_statusText(st); }

// An operation's result with the library status st named.
OpResult done(bool ok, Uint32 st, std::string message) {
    OpResult r;
    r.ok = ok;
    r.status = statusName(st);
    r.message = std::move(message);
    return r;
}

// The library's last error or warning line on this thread, so that an
// operation's answer can carry it (a control script's error, say).
thread_local std::string t_lastLogLine;

// The viewer's log handler: each line on standard output, as the library's
// default writer does (repeats collapsed into a count), and errors and
// warnings kept for the thread's answer. The thread that logs.
void logLine(SenvoraLogLevel level, const char* message, void*) {
    writeLogLine(stdout, message);
    if (level <= SENVORA_LOG_WARNING) t_lastLogLine = message;
}

// The permission banner for board index (which may be the board named in
// maybe).
std::string permissionText(int index, const std::string& maybe) {
    return "Permission denied: this user may not open board " + std::to_string(index) + "'s USB device" + maybe +
           ". Install the udev rules and join their group (see docs/permissions.md), then replug the board; "
           "the viewer retries by itself.";
}

// The result of an operation that needs an open board when there is none.
OpResult noBoard() {
    OpResult r;
    r.message = "no board is open: see the banner, plug the board in or pick another one";
    return r;
}

// Register reads and writes of each i2c_mode family.
Uint32 readFamily(SenvoraHandle h, int mode, Uint32 dev, Uint32 reg, Uint32* v) {
    switch (mode) {
    case I2C_MODE_8_8: return Senvora_readReg_8_8(h, dev, reg, v);
    case I2C_MODE_8_16: return Senvora_readReg_8_16(h, dev, reg, v);
    case I2C_MODE_16_8: return Senvora_readReg_16_8(h, dev, reg, v);
    case I2C_MODE_16_32: return Senvora_readReg_16_32(h, dev, reg, v);
    default: return Senvora_readReg_16_16(h, dev, reg, v);
    }
}
// The write of register family mode; returns the library's status.
Uint32 writeFamily(SenvoraHandle h, int mode, Uint32 dev, Uint32 reg, Uint32 v) {
    switch (mode) {
    case I2C_MODE_8_8: return Senvora_writeReg_8_8(h, dev, reg, v);
    case I2C_MODE_8_16: return Senvora_writeReg_8_16(h, dev, reg, v);
    case I2C_MODE_16_8: return Senvora_writeReg_16_8(h, dev, reg, v);
    case I2C_MODE_16_32: return Senvora_writeReg_16_32(h, dev, reg, v);
    default: return Senvora_writeReg_16_16(h, dev, reg, v);
    }
}

// What a register status means for the person at the panel. Some register
// families return the board's own I2C status byte (1..255) instead of a
// library status: 6 bit error, 7 no acknowledge, 10 timeout.
std::string registerMessage(Uint32 st) {
    switch (st) {
    case USB_CAMERA_NO_ERROR: return "done";
    case 6:
    case USB_CAMERA_I2C_BIT_ERROR: return "I2C bus error: check the sensor's wiring and power";
    case 7:
    case USB_CAMERA_I2C_NACK_ERROR: return "the I2C device did not acknowledge: check the device address and register";
    case 10:
    case USB_CAMERA_I2C_TIMEOUT: return "the I2C access timed out: the sensor may hold the bus; power-cycle the board";
    case USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR: return "this board's firmware does not support this register width";
    case USB_CAMERA_DEVICE_GONE_ERROR: return "the board was disconnected";
    default:
        if (st < 256) return "the board reports I2C status " + std::to_string(st);
        return std::string("the request failed (") + statusName(st) + ")";
    }
}

// The status as the panel names it: the library's name, or the board's
// I2C status byte.
std::string registerStatusName(Uint32 st) {
    if (st == 0 || st > 255) return statusName(st);
    return "I2C status " + std::to_string(st);
}

}  // namespace

// Installs the viewer's log handler; opens nothing until start(). The
// control script's declarations come from its run at the first open.
// Main thread.
CameraWorker::CameraWorker(const Options& opt)
    : opt_(opt), image_(opt.cfg), recorder_(opt.recordDir, opt.recordMax), bayer_(Bayer::RGGB) {
    Senvora_setLogHandler(logLine, nullptr);
    Bayer b;
    if (parseBayer(opt.bayer, b)) bayer_ = b;
    wantIndex_ = opt.index;
    wantSerial_ = opt.serial;
    status_.state = "opening";
    status_.cfg = opt.cfg;
    for (size_t i = 0; i < kPoolSize; ++i) pool_.push_back(std::make_shared<FrameCopy>());
}

CameraWorker::~CameraWorker() { stop(); }

void CameraWorker::start() { thread_ = std::thread([this] { run(); }); }

// Ends the worker: it stops the stream and closes the board. Any thread but
// the worker's.
void CameraWorker::stop() {
    quit_ = true;
    {
        // A capture call waiting for the board ends now, not at its next
        // frame or trigger wait.
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (handle_) Senvora_interruptCapture(handle_);
    }
    queueCv_.notify_all();
    frameCv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Returns the newest published frame, or null before the first. Any thread.
std::shared_ptr<const FrameCopy> CameraWorker::latest() {
    std::lock_guard<std::mutex> lock(frameMutex_);
    return latest_;
}

// Asks the worker for a fresh copy and waits up to timeoutMs for a frame
// newer than copy after. Returns it, or null on timeout or stop. Any thread.
std::shared_ptr<const FrameCopy> CameraWorker::waitFrame(Uint64 after, int timeoutMs) {
    wanted_ = true;
    std::unique_lock<std::mutex> lock(frameMutex_);
    if (after > seq_) after = 0;  // a page that saw an earlier run of the server
    frameCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return quit_.load() || (latest_ && latest_->seq > after); });
    if (latest_ && latest_->seq > after) return latest_;
    return nullptr;
}

// A copy of the status. Any thread.
CameraStatus CameraWorker::status() {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return status_;
}

// The declared controls with their last values. Any thread.
std::vector<ControlInfo> CameraWorker::controls() {
    std::lock_guard<std::mutex> lock(statusMutex_);
    return controls_;
}

// The attached boards; rescan asks the bus again (the scan opens each board
// for a moment to read its serial). Any thread.
std::vector<BoardEntry> CameraWorker::boards(bool rescan) {
    if (rescan) {
        std::vector<BoardEntry> found = scan();
        std::lock_guard<std::mutex> lock(statusMutex_);
        boards_ = found;
    }
    std::lock_guard<std::mutex> lock(statusMutex_);
    return boards_;
}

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

// ---------------------------------------------------------------- operations

// Calls the declared control func with value. Any thread but the worker's:
// control calls are free calls beside capture; the handle lock keeps them
// apart from one another and from the close.
OpResult CameraWorker::setControl(const std::string& func, Int64 value) {
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (!handle_) return noBoard();
    t_lastLogLine.clear();
    Int32 r = Senvora_setCtrl(handle_, func.c_str(), value);
    std::lock_guard<std::mutex> slock(statusMutex_);
    // Only values the board took are set again after a reopen.
    for (ControlInfo& c : controls_)
        if (c.func == func && r == 0) {
            c.value = std::min(std::max(value, c.min), c.max);
            c.applied = true;
        }
    OpResult res;
    res.ok = r == 0;
    res.message = r == 0 ? "applied"
                  : t_lastLogLine.empty()
                      ? "the control function " + func + " failed (see where senvora-view runs)"
                      : "the control function " + func + " failed: " + t_lastLogLine;
    return res;
}

// Reads register reg of I2C device dev with register family mode (an
// i2c_mode). Returns the outcome; value gets what was read (0 on failure).
// Any thread: the library lets register calls run beside capture.
OpResult CameraWorker::readRegister(Uint32 dev, Uint32 reg, int mode, Uint32& value) {
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (!handle_) return noBoard();
    value = 0;
    Uint32 st = readFamily(handle_, mode, dev, reg, &value);
    OpResult r = done(st == 0, st, registerMessage(st));
    r.status = registerStatusName(st);
    return r;
}

// Writes value to register reg of device dev with family mode. Returns the
// outcome. Any thread, as readRegister.
OpResult CameraWorker::writeRegister(Uint32 dev, Uint32 reg, int mode, Uint32 value) {
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (!handle_) return noBoard();
    Uint32 st = writeFamily(handle_, mode, dev, reg, value);
    OpResult r = done(st == 0, st, registerMessage(st));
    r.status = registerStatusName(st);
    return r;
}

// Runs op on the worker between two capture steps and returns its result
// (waits at most 10 s). Any thread but the worker's.
OpResult CameraWorker::onWorker(std::function<OpResult()> op) {
    auto task = std::make_shared<std::packaged_task<OpResult()>>(std::move(op));
    std::future<OpResult> result = task->get_future();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back([task] { (*task)(); });
    }
    queueCv_.notify_all();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        OpResult r;
        r.message = "the camera thread did not answer within 10 s: the board may hang; replug it";
        return r;
    }
    try {
        return result.get();
    } catch (const std::future_error&) {  // the worker ended before it ran op
        OpResult r;
        r.message = "senvora-view is stopping";
        return r;
    }
}

// Starts or stops the stream (and remembers it across reopens). Returns
// the outcome. Any thread but the worker; runs on the worker.
OpResult CameraWorker::setRunning(bool run) {
    return onWorker([this, run] {
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            status_.running = run;
        }
        OpResult r;
        r.ok = true;
        if (!handle_) {
            r.message = run ? "frames start once the board is open" : "stopped";
            return r;
        }
        if (run) startStream();
        else stopStream();
        r.ok = !run || streaming_;
        r.message = r.ok ? (run ? "started" : "stopped") : "the stream did not start: see the banner";
        return r;
    });
}

// Switches trigger mode (Senvora_setMode) and restarts the stream in the
// new mode. Returns the outcome (firmware without single-frame mode: not
// ok, free-running kept). Any thread but the worker; runs on the worker.
OpResult CameraWorker::setTrigger(bool on) {
    return onWorker([this, on] {
        OpResult r;
        if (!handle_) return noBoard();
        stopStream();
        Uint32 st = Senvora_setMode(handle_, on ? 1 : 0);
        bool ok = st == 0;
        if (on && st == USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR) Senvora_setMode(handle_, 0);
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            status_.trigger = on && ok;
        }
        startStream();
        r = done(ok, st, ok ? (on ? "trigger mode: one frame per trigger" : "free-running")
                            : st == USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR
                                  ? "this board's firmware has no trigger mode (it needs USB firmware 3.x)"
                                  : "the board refused the mode change (" + statusName(st) + ")");
        return r;
    });
}

// Sends a software trigger in trigger mode. Returns the outcome. Any thread
// but the worker; runs on the worker.
OpResult CameraWorker::softTrigger() {
    return onWorker([this] {
        if (!handle_) return noBoard();
        if (!status().trigger) {
            OpResult r;
            r.message = "not in trigger mode: switch trigger mode on first";
            return r;
        }
        Uint32 st = Senvora_softTrigger(handle_);
        return done(st == 0, st, st == 0 ? "triggered" : "the trigger failed (" + statusName(st) + ")");
    });
}

// Closes the board and opens board index (from the scan) instead, with the
// same options. Returns at once; the status shows how the open went. Any
// thread but the worker; runs on the worker.
OpResult CameraWorker::selectBoard(int index) {
    return onWorker([this, index] {
        closeBoard();
        wantIndex_ = index;
        wantSerial_.clear();
        for (const BoardEntry& b : boards(false))
            if (b.index == index) wantSerial_ = b.serial;
        nextOpen_ = Clock::now();
        OpResult r;
        r.ok = true;
        r.message = "opening board " + std::to_string(index);
        return r;
    });
}

// See camera_worker.h: the board is closed and opened again with the new
// image options by the worker. Any thread.
OpResult CameraWorker::setImage(Uint32 width, Uint32 height, format_mode format, Uint8 pixelBytes) {
    return onWorker([this, width, height, format, pixelBytes] {
        closeBoard();
        image_.u32Width = width;
        image_.u32Height = height;
        image_.emImageFmtMode = format;
        image_.u8PixelBytes = pixelBytes;
        image_.u8PixelBits = static_cast<Uint8>(8 * pixelBytes);
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            status_.cfg = image_;
        }
        nextOpen_ = Clock::now();
        OpResult r;
        r.ok = true;
        r.message = "reopening the board with " + std::to_string(width) + "x" + std::to_string(height) + " " +
                    formatName(format) + ", " + std::to_string(pixelBytes) + " byte" + (pixelBytes == 1 ? "" : "s") +
                    " per pixel";
        return r;
    });
}

// ---------------------------------------------------------------- the worker

// Sets the state and the banner the page shows. Any thread.
void CameraWorker::setBanner(const std::string& state, const std::string& kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_.state = state;
    status_.bannerKind = kind;
    status_.banner = text;
}

// Runs the operations handed to the worker, in order. Worker thread.
void CameraWorker::runQueued() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

// The worker's loop: queued operations, then (re)opening or one capture step.
void CameraWorker::run() {
    nextOpen_ = Clock::now();
    while (!quit_) {
        runQueued();
        if (!handle_) {
            if (Clock::now() >= nextOpen_ && !openBoard()) nextOpen_ = Clock::now() + kReopenEvery;
            if (!handle_) {
                std::unique_lock<std::mutex> lock(queueMutex_);
                queueCv_.wait_until(lock, nextOpen_, [&] { return quit_.load() || !queue_.empty(); });
            }
            continue;
        }
        if (!streaming_) {
            if (status().running) startStream();
            if (!streaming_) {
                std::unique_lock<std::mutex> lock(queueMutex_);
                queueCv_.wait_for(lock, std::chrono::milliseconds(200),
                                  [&] { return quit_.load() || !queue_.empty(); });
                refreshStats(false);
                continue;
            }
        }
        streamStep();
    }
    closeBoard();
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
    Uint32 st = Senvora_open(h, &cfg, static_cast<Uint32>(index));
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
        if (s.isDelay) {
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
    t_lastLogLine.clear();
    Int32 n = Senvora_loadCtrls(h, opt_.controlScript.c_str(), records_.data(), static_cast<Uint32>(records_.size()));
    if (n < 0) {
        records_.clear();
        if (warning.empty())
            warning = "the control script " + opt_.controlFile + " failed on the board" +
                      (t_lastLogLine.empty() ? std::string(" (see the terminal)") : ": " + t_lastLogLine) +
                      ". Fix the script and start senvora-view again.";
        return;
    }
    if (static_cast<size_t>(n) > records_.size() && warning.empty())
        warning = "the control script declares " + std::to_string(n) + " controls; the page offers the first " +
                  std::to_string(records_.size());
    records_.resize(std::min(static_cast<size_t>(n), records_.size()));
    std::vector<ControlInfo> before = controls();
    std::vector<ControlInfo> now;
    for (const Control& c : records_) {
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
}

// Begins the stream (free-running or armed for triggers). Worker thread.
void CameraWorker::startStream() {
    if (streaming_ || !handle_) return;
    bool trigger = status().trigger;
    Uint32 st = trigger ? 0 : Senvora_beginCaptureImage(handle_);
    if (st != 0) {
        Senvora_endCaptureImage(handle_);
        if (!boardPresent()) return lostBoard(statusName(st));
        setBanner("error", "error",
                  "The stream does not start (" + statusName(st) +
                      "). Press Start to try again, or replug the board.");
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.running = false;
        return;
    }
    streaming_ = true;
    rateStart_ = Clock::now();
    rateFrames_ = 0;
    lastGood_ = Clock::now();
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_.state = trigger ? "trigger" : "streaming";
    status_.framesRead = 0;
    status_.fps = 0;
    status_.errors.clear();
    if (status_.bannerKind == "error") {
        status_.banner.clear();
        status_.bannerKind.clear();
    }
}

// Ends the stream (Senvora_endCaptureImage) and takes the last statistics.
// Worker thread.
void CameraWorker::stopStream() {
    if (!streaming_) return;
    streaming_ = false;
    if (handle_) Senvora_endCaptureImage(handle_);
    refreshStats(true);
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (status_.state == "streaming" || status_.state == "trigger") status_.state = "stopped";
    status_.fps = 0;
}

// One capture step: a trigger-mode wait for one frame, or one pump of the
// free-running stream; then the frames it finished. Worker thread.
void CameraWorker::streamStep() {
    if (status().trigger) {
        const SenvoraOutData* f = nullptr;
        Uint32 st = Senvora_getSingleFrame(handle_, f, kTriggerWaitMs);
        if (st == 0 && f) {
            publish(*f);
            Senvora_del(handle_);
        }
        if (st != 0 && st != USB_CAMERA_USB_TIMEOUT_ERROR && st != USB_CAMERA_READ_EMPTY_ERROR &&
            st != USB_CAMERA_USB_TASK_ERROR)
            handleCaptureStatus(st);
        else if (st == USB_CAMERA_USB_TASK_ERROR && !boardPresent())
            lostBoard(statusName(st));
        refreshStats(false);
        return;
    }
    Uint32 st = Senvora_captureImage(handle_);
    if (st > 255) handleCaptureStatus(st);
    if (handle_) readFrames();
    refreshStats(false);
}

// Publishes and releases every finished frame. Worker thread.
void CameraWorker::readFrames() {
    const SenvoraOutData* f = nullptr;
    while (handle_ && Senvora_availableImage(handle_) > 0 && Senvora_readImage(handle_, f) == 0 && f) {
        recorder_.offer(*f);
        publish(*f);
        Senvora_del(handle_);
    }
}

// Counts a capture status; a stopped stream is restarted, or the board
// given up as gone when it has left the bus. Worker thread.
void CameraWorker::handleCaptureStatus(Uint32 st) {
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.errors[statusName(st)]++;
    }
    if (st == USB_CAMERA_DATA_LEN_ERROR) lastLenError_ = Clock::now();
    if (st == USB_CAMERA_DEVICE_GONE_ERROR) return lostBoard(statusName(st));
    if (st != USB_CAMERA_USB_TASK_ERROR) return;
    if (!boardPresent()) return lostBoard(statusName(st));
    // Still attached: restart the stream, a few times in a row at most.
    stopStream();
    if (++restarts_ > 3) {
        setBanner("error", "error",
                  "The stream stopped and does not restart (" + statusName(st) +
                      "). Press Start to try again, or replug the board.");
        std::lock_guard<std::mutex> lock(statusMutex_);
        status_.running = false;
        return;
    }
    startStream();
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

// Counts f; copies it into a free pool buffer when a reader wants a frame and the
// preview rate allows one (or the last copy is a tenth of a second old), and
// publishes it. Worker thread, with f read and not yet released.
void CameraWorker::publish(const SenvoraOutData& f) {
    Clock::time_point now = Clock::now();
    Uint64 number;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        number = ++status_.framesRead;
        status_.lastNumber = number;
        status_.lastTime = f.u64Time;
    }
    rateFrames_++;
    lastGood_ = now;
    // Statistics frames and empty frames have no picture: counted, not shown.
    if (f.stImagePara.emImageFmtMode == FORMAT_MODE_STATS || f.stImagePara.u32Size == 0) return;
    // The preview rate as a budget: it fills at previewRate per second up to
    // one copy; a wanted frame is copied when nine tenths of a copy is there,
    // so that frames arriving a little early at twice the rate still count.
    double secs = std::chrono::duration<double>(now - lastTick_).count();
    lastTick_ = now;
    budget_ = std::min(1.0, budget_ + secs * opt_.previewRate);
    bool due = now - lastCopy_ >= kCopyAtLeastEvery || (wanted_.load() && budget_ >= 0.9);
    if (!due) return;
    wanted_ = false;
    budget_ -= 1.0;
    std::shared_ptr<FrameCopy> buf;
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        for (auto& p : pool_)
            if (p != latest_ && p.use_count() == 1) {
                buf = p;
                break;
            }
    }
    if (!buf) {
        wanted_ = true;  // every buffer is being read: the next frame then
        return;
    }
    buf->cfg = f.stImagePara;
    buf->time = f.u64Time;
    buf->number = number;
    buf->data.assign(f.pu8ImageData, f.pu8ImageData + f.stImagePara.u32Size);
    lastCopy_ = now;
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        buf->seq = ++seq_;
        latest_ = buf;
    }
    frameCv_.notify_all();
}

// Reads the stream statistics, the frame rate and the size-mismatch banner
// into the status, at most every 100 ms unless forced. Worker thread.
void CameraWorker::refreshStats(bool force) {
    Clock::time_point now = Clock::now();
    if (!force && now - lastStats_ < kStatsEvery) return;
    lastStats_ = now;
    SenvoraStreamStats st{};
    st.u32Size = sizeof st;
    bool have = handle_ && Senvora_getStreamStats(handle_, &st) == 0;
    double secs = std::chrono::duration<double>(now - rateStart_).count();
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (have) status_.stats = st;
    if (secs >= 0.5) {
        status_.fps = streaming_ ? rateFrames_ / secs : 0;
        rateStart_ = now;
        rateFrames_ = 0;
    }
    bool mismatch = streaming_ && now - lastLenError_ < kMismatchWindow && now - lastGood_ >= kMismatchWindow / 2;
    const std::string kPrefix = "Frames from the board do not have the size set";
    bool shown = status_.banner.compare(0, kPrefix.size(), kPrefix) == 0;
    if (mismatch && !shown && status_.bannerKind != "error") {
        const SenvoraCfg& c = status_.cfg;
        const long long got = lastReceivedLength();
        const std::string arrive = got >= 0 ? "frames of " + std::to_string(got) + " bytes arrive"
                                            : "frames of another length arrive";
        char buf[480];
        std::snprintf(buf, sizeof buf,
                      "%s: %s; %ux%u %s, %u byte%s per pixel needs %zu bytes. Give --width, --height, --format "
                      "and --pixel-bytes the values the sensor's register list sets up.",
                      kPrefix.c_str(), arrive.c_str(), c.u32Width, c.u32Height, formatName(c.emImageFmtMode),
                      c.u8PixelBytes, c.u8PixelBytes == 1 ? "" : "s", expectedBytes(c));
        status_.banner = buf;
        status_.bannerKind = "warning";
    } else if (!mismatch && shown) {
        status_.banner.clear();
        status_.bannerKind.clear();
    }
}

}  // namespace senvora_view
