// External-trigger and single-frame modes, and the single capture step of
// shot(). Mode control goes through the board's CPLD (I2C device 0x46, 8-bit
// registers and values): register 3 drives the stream and the trigger,
// register 8 selects the frame mode, register 9 reports a ready frame.
#include "camera_device.h"
#include "log.h"
#include "transfer_ring.h"

namespace {

constexpr int kExternalTriggerMode = 1;
constexpr Uint32 kCpldStreamControl = 3;
constexpr Uint32 kCpldFrameMode = 8;
constexpr Uint32 kCpldFrameReady = 9;

}  // namespace

// Whether the board can take single frames: a USB 2 board with a CPLD (found
// at open) newer than version 22 and dated after 18-08-16. A CPLD register that
// cannot be read counts as 0, so such a board is not supported.
// Returns 1 or 0. Caller's thread.
Uint32 GjUsbCameraLib::supportSingleMode() {
    // Without a CPLD (detection at open) the registers read as whatever the
    // bus returns for an absent device, which can pass for a version and date.
    if (m_u32UsbVersion != 2 || !device_info.hasCpld) return 0;
    Uint32 version = 0, year = 0, month = 0, day = 0;
    if (readReg_8_8(SENVORA_CPLD_ADDR, 0, &version) != 0) version = 0;
    if (version <= 22) return 0;
    if (readReg_8_8(SENVORA_CPLD_ADDR, 5, &year) != 0) year = 0;
    if (readReg_8_8(SENVORA_CPLD_ADDR, 6, &month) != 0) month = 0;
    if (readReg_8_8(SENVORA_CPLD_ADDR, 7, &day) != 0) day = 0;
    return year * 1000 + month * 100 + day > 18816 ? 1 : 0;
}

// Selects external-trigger mode (mode 1) or continuous mode (any other
// value): writes CPLD register 3 (0xC0, 0x40), then register 8 (0x81, 0x80
// for trigger mode, 0x00 for continuous mode). Returns the status of the
// last register write, the status of the first failing one, or
// USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR for trigger mode on a board without
// single-frame support (trigger mode then still counts as selected);
// USB_CAMERA_CAPTURE_BUSY_ERROR (nothing done) while another set-up call
// holds the camera. A capture call on another thread steps aside first.
// Any thread.
Uint32 GjUsbCameraLib::setMode(int mode) {
    const Uint32 held = session_setup_enter(*this, SetUp::Plain);
    if (held != USB_CAMERA_NO_ERROR) return held;
    const Uint32 r = setModeHeld(mode);
    session_setup_leave(*this);
    return r;
}

// setMode's work; the camera is held by the caller.
Uint32 GjUsbCameraLib::setModeHeld(int mode) {
    Uint32 r = writeReg_8_8(SENVORA_CPLD_ADDR, kCpldStreamControl, 0xC0);
    if (r != 0) return r;
    r = writeReg_8_8(SENVORA_CPLD_ADDR, kCpldStreamControl, 0x40);
    if (r != 0) return r;
    if (mode == kExternalTriggerMode) {
        session_set_trigger_mode(*this, true);
        if (supportSingleMode() == 0) return USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR;
        r = writeReg_8_8(SENVORA_CPLD_ADDR, kCpldFrameMode, 0x81);
        if (r != 0) return r;
        return writeReg_8_8(SENVORA_CPLD_ADDR, kCpldFrameMode, 0x80);
    }
    session_set_trigger_mode(*this, false);
    return writeReg_8_8(SENVORA_CPLD_ADDR, kCpldFrameMode, 0x00);
}

// Sends a software trigger (CPLD register 3: 0x40, 0x60, 0x40; write
// statuses not examined). Returns 0, or USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR
// on a board without single-frame support. Caller's thread.
Uint32 GjUsbCameraLib::softTrigger() {
    if (supportSingleMode() == 0) return USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR;
    writeReg_8_8(SENVORA_CPLD_ADDR, kCpldStreamControl, 0x40);
    writeReg_8_8(SENVORA_CPLD_ADDR, kCpldStreamControl, 0x60);
    writeReg_8_8(SENVORA_CPLD_ADDR, kCpldStreamControl, 0x40);
    return USB_CAMERA_NO_ERROR;
}

// The board's frame-ready value (CPLD register 9, 0 to 255). Returns it, the
// status of a failing read, or USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR on a
// board without single-frame support. Caller's thread.
Uint32 GjUsbCameraLib::isFrameReady() {
    if (supportSingleMode() == 0) return USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR;
    Uint32 value = 0;
    const Uint32 r = readReg_8_8(SENVORA_CPLD_ADDR, kCpldFrameReady, &value);
    return r != 0 ? r : value;
}

// Clears the board's frame flag: CPLD register 8 (0x81, 0x80), then
// register 3 (0xC0, 0x40); write statuses not examined. Returns 0.
// Caller's thread.
Uint32 GjUsbCameraLib::clearImageFlag() {
    writeReg_8_8(SENVORA_CPLD_ADDR, kCpldFrameMode, 0x81);
    writeReg_8_8(SENVORA_CPLD_ADDR, kCpldFrameMode, 0x80);
    writeReg_8_8(SENVORA_CPLD_ADDR, kCpldStreamControl, 0xC0);
    writeReg_8_8(SENVORA_CPLD_ADDR, kCpldStreamControl, 0x40);
    return USB_CAMERA_NO_ERROR;
}

// Arms the ring for triggered frames: claims interface 0 and submits 32
// transfers (allocating buffers and transfers that are missing) whose timeout
// is time_out milliseconds (below 1: none; getSingleFrame arms with none and
// bounds its own wait). Sends no request and writes no register.
// Returns 0; USB_CAMERA_USB_TASK_ERROR when the one-shot transfers are
// already set up, no device is open, memory runs out (nothing stays
// allocated) or the last submission fails. The camera is held by the caller.
Uint32 GjUsbCameraLib::beginCaptureOneShot(int time_out) {
    if (session_armed(*this)) return USB_CAMERA_USB_TASK_ERROR;
    libusb_device_handle* handle = senvora_device_handle(*this);
    if (!device_open_Flag || !handle) return USB_CAMERA_USB_TASK_ERROR;

    libusb_claim_interface(handle, 0);
    if (!ring_allocate(*this, time_out > 0 ? unsigned(time_out) : 0u)) return USB_CAMERA_USB_TASK_ERROR;
    SENVORA_DEBUG("single frames: %d transfers of %u bytes, %d ms timeout", SENVORA_RING_SIZE,
                  unsigned(m_u32MaxTransferSize), time_out);
    session_arm(*this);
    stream.frameCntSeen = false;
    for (Int32& size : contextSize) size = 0;
    transfer_index = 0;
    int last = 0;
    for (int i = 0; i < SENVORA_RING_SIZE; i++) last = ring_submit(*this, i);
    return last != 0 ? USB_CAMERA_USB_TASK_ERROR : USB_CAMERA_NO_ERROR;
}

// Takes one frame. In external-trigger mode: stops free-running capture if
// it runs; arms the one-shot transfers on the first call (the queue and any
// half-assembled frame are emptied then), later calls find them still
// submitted; sets CPLD register 8 to 0x00 and captures until a triggered
// frame is queued, time_out milliseconds (CLOCK_MONOTONIC; below 1: no
// limit) have passed, or capture reports a status; then clears the board's
// frame flag if it is raised. The transfers stay submitted between calls, so
// a frame triggered after this call (or one still on its way when its time
// ran out) waits in the ring and is delivered by the next call; a frame
// this call handed out and the caller did not release is released then. In
// continuous mode: getSingleFrame2.
// Returns 0 with pstFrameData on the frame (it stays queued until del);
// USB_CAMERA_USB_TIMEOUT_ERROR when no frame came in time,
// USB_CAMERA_DEVICE_GONE_ERROR when the board was disconnected, another
// capture status above 255, or USB_CAMERA_READ_EMPTY_ERROR with a null
// pointer; USB_CAMERA_INTERRUPTED (null pointer) when
// Senvora_interruptCapture, a stop, a close or a set-up call on another
// thread ended the wait; USB_CAMERA_CAPTURE_BUSY_ERROR (nothing done) while
// another thread's capture or set-up call holds the camera. Any thread.
Uint32 GjUsbCameraLib::getSingleFrame(SenvoraOutData*& pstFrameData, int time_out) {
    const Uint32 held = session_capture_enter(*this);
    if (held != USB_CAMERA_NO_ERROR) {
        pstFrameData = nullptr;
        return held;
    }
    const Uint32 r = getSingleFrameHeld(pstFrameData, time_out);
    session_capture_leave(*this);
    return r;
}

// getSingleFrame's work; the camera is held by the caller's capture call.
Uint32 GjUsbCameraLib::getSingleFrameHeld(SenvoraOutData*& pstFrameData, int time_out) {
    if (session_begun(*this)) endCaptureHeld();
    if (!session_trigger_mode(*this)) return getSingleFrame2(pstFrameData, time_out);

    if (!session_armed(*this)) {
        // A new one-shot ring: nothing queued or half-assembled before it
        // belongs to a triggered frame. Its transfers have no timeout of
        // their own (the wait below is bounded by time_out), so none ends
        // in the middle of a frame and takes that frame's bytes with it.
        flush();
        stream_restart(stream);
        m_s32TriggerHandedSlot = -1;
        m_u32UsbTaskIndex = 0;
        beginCaptureOneShot(0);
    } else {
        // Still submitted since the last call: what completed meanwhile
        // waits in the ring, in order, and is decoded now.
        releaseHandedTrigger();
        session_resume(*this);
    }
    const bool armed = session_armed(*this);
    writeReg_8_8(SENVORA_CPLD_ADDR, kCpldFrameMode, 0x00);

    const int64_t deadline = time_out >= 1 ? ring_monotonic_ms() + time_out : -1;
    Uint32 r = 0;
    while (available() == 0) {
        if (deadline >= 0 && ring_monotonic_ms() >= deadline) {
            r = USB_CAMERA_USB_TIMEOUT_ERROR;
            break;
        }
        r = ring_capture_step(*this, deadline, true);
        if (capture_result_is_status(r) || m_u32MarkerSize == 0) break;
    }
    if (isFrameReady() != 0) clearImageFlag();
    if (armed && session_armed(*this)) {
        session_hold(*this);
    } else if (session_has_ring(*this)) {
        // The ring failed (or never got going): stop it; the next call
        // arms afresh.
        cancel_libusb_transfer();
        session_stopped(*this);
        m_u32UsbTaskIndex = 0;
    }
    if (capture_result_is_status(r)) {
        // A frame a buffer finished before the status stays queued for the
        // next call.
        pstFrameData = nullptr;
        return r;
    }
    const Uint32 got = read(pstFrameData);
    if (got == USB_CAMERA_NO_ERROR) m_s32TriggerHandedSlot = Int32(pstFrameData - m_pu8VideoDataFifo);
    return got;
}

// Releases the frame the last triggered single frame handed out when it is
// still the oldest one queued (the caller did not del it), so that the next
// call hands out the frame after it. The capture call's thread.
void GjUsbCameraLib::releaseHandedTrigger() {
    const Int32 slot = m_s32TriggerHandedSlot;
    m_s32TriggerHandedSlot = -1;
    SenvoraOutData* head = nullptr;
    if (slot >= 0 && read(head) == USB_CAMERA_NO_ERROR && head == &m_pu8VideoDataFifo[slot]) del();
}

// The continuous-mode single frame: restarts free-running capture with an
// empty queue, captures until a frame is queued or time_out milliseconds
// (CLOCK_MONOTONIC) have passed (time_out below 1: no limit), and stops
// capture again. Every wait for data is bounded by the time left.
// Returns 0 with pstFrameData on the frame (queued until del);
// USB_CAMERA_READ_EMPTY_ERROR with a null pointer when time ran out;
// USB_CAMERA_USB_TASK_ERROR when capture stopped, or
// USB_CAMERA_DEVICE_GONE_ERROR when the board was disconnected (capture is
// then left started, pstFrameData null);
// the status of beginCapture when capture cannot start;
// USB_CAMERA_INTERRUPTED (capture stopped, null pointer) when an interrupt,
// a stop, a close or a set-up call ended the wait. The camera is held by
// the caller's capture call.
Uint32 GjUsbCameraLib::getSingleFrame2(SenvoraOutData*& pstFrameData, int time_out) {
    session_set_single(*this, true);
    if (session_begun(*this)) endCaptureHeld();
    flush();
    const Uint32 started = restartCapture();
    if (started != USB_CAMERA_NO_ERROR) {
        session_set_single(*this, false);
        pstFrameData = nullptr;
        return started;
    }

    const int64_t start = ring_monotonic_ms();
    const int64_t deadline = time_out >= 1 ? start + time_out : -1;
    while (available() == 0) {
        if (deadline >= 0 && ring_monotonic_ms() >= deadline) break;
        const Uint32 r = ring_capture_step(*this, deadline, true);
        if (r == USB_CAMERA_INTERRUPTED) endCaptureHeld();
        if (r == USB_CAMERA_USB_TASK_ERROR || r == USB_CAMERA_DEVICE_GONE_ERROR || r == USB_CAMERA_INTERRUPTED) {
            session_set_single(*this, false);
            pstFrameData = nullptr;
            return r;
        }
    }
    endCaptureHeld();
    session_set_single(*this, false);
    return read(pstFrameData);
}

// One capture step on a stream that it starts if needed: resumes the
// stream, runs one capture step and holds the stream again, so that a plain
// capture() afterwards returns USB_CAMERA_USB_TASK_ERROR until endCapture and
// beginCapture. Returns the result of that capture step, or the status of
// beginCapture when capture could not be started;
// USB_CAMERA_CAPTURE_BUSY_ERROR (nothing done) while another thread's
// capture or set-up call holds the camera. Any thread.
Uint32 GjUsbCameraLib::shot() {
    const Uint32 held = session_capture_enter(*this);
    if (held != USB_CAMERA_NO_ERROR) return held;
    const Uint32 r = shotHeld();
    session_capture_leave(*this);
    return r;
}

// shot's work; the camera is held by the caller's capture call.
Uint32 GjUsbCameraLib::shotHeld() {
    if (!session_begun(*this)) {
        const Uint32 r = restartCapture();
        if (!session_begun(*this)) return r;  // capture could not start
    }
    // Completions that arrive between shots wait in their entries (their
    // transfers are resubmitted as capture consumes them).
    const bool failed = session_state(*this) == CaptureState::Failed;
    if (!failed) session_resume(*this);
    const Uint32 r = ring_capture_step(*this, -1);
    session_hold(*this);
    // A shot on a stream that failed finishes no frame: 0 (the disconnect
    // is still reported once).
    return failed && r == USB_CAMERA_USB_TASK_ERROR ? 0 : r;
}
