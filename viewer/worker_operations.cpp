// The operations a browser asks for: controls and registers on the
// caller's thread (free calls beside capture), stream, trigger, board and
// image changes handed to the worker. See camera_worker.h.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "camera_worker.h"
#include "recorder.h"
#include "worker_common.h"

namespace senvora_view {
namespace {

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

// Calls the declared control func with value. Any thread but the worker's:
// control calls are free calls beside capture; the handle lock keeps them
// apart from one another and from the close.
OpResult CameraWorker::setControl(const std::string& func, Int64 value) {
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (!handle_) return noBoard();
    lastLogLine().clear();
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
                  : lastLogLine().empty()
                      ? "the control function " + func + " failed (see where senvora-view runs)"
                      : "the control function " + func + " failed: " + lastLogLine();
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
OpResult CameraWorker::selectBoard(int index, const std::string& serial) {
    return onWorker([this, index, serial] {
        closeBoard();
        wantIndex_ = index;
        wantSerial_ = serial;
        if (wantSerial_.empty())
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

// See camera_worker.h. The file is made here, under a name no other
// recording has (the library then replaces it), so that nothing is
// overwritten. Any thread but the worker; runs on the worker.
OpResult CameraWorker::setBoardRecording(bool on) {
    return onWorker([this, on] {
        OpResult r;
        if (!on && !handle_ && !boardRecordPath_.empty()) {  // armed, the board not open yet
            boardRecordPath_.clear();
            std::lock_guard<std::mutex> lock(statusMutex_);
            status_.boardRecordArmed = false;
            r.ok = true;
            r.message = "the USB recording that waited for the board is cancelled";
            return r;
        }
        if (!handle_) return noBoard();
        const CameraStatus st = status();
        if (on == st.boardRecording) {
            r.ok = true;
            r.message = on ? "the board records already into " + st.boardRecordFile : "the board does not record";
            return r;
        }
        std::string path;
        if (on) {
            const std::string stem = recordingStem(opt_.recordDir, st.serial);
            path = stem + ".rec";
            int fd = -1;
            for (int k = 2; (fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)) < 0; ++k) {
                if (errno != EEXIST || k > 99) {
                    r.message = "cannot create the recording '" + path + "': " + std::strerror(errno) +
                                " (start senvora-view with --record-dir DIR where it may write)";
                    return r;
                }
                path = stem + "-" + std::to_string(k) + ".rec";
            }
            ::close(fd);
        }
        closeBoard();  // ends a recording running
        boardRecordPath_ = path;
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            if (on) status_.boardRecordFile = path;
            status_.boardRecordArmed = on;
            status_.boardRecordMessage.clear();
        }
        nextOpen_ = Clock::now();
        r.ok = true;
        r.message = on ? "reopening the board to record what it sends into " + path
                       : "USB recording ended";
        return r;
    });
}

}  // namespace senvora_view
