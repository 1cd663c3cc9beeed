// The capture life that drives the transfer ring: begin, restart and end of
// free-running capture, the capture step that consumes the ring's entries
// and decodes them, the status a stopped stream reports, the cancellation of
// the transfers, and Senvora_interruptCapture. How entries are matched to
// transfers and handed over by the completion callback: transfer_ring.cpp.
//
// Nothing here starts a thread either: each call runs on its caller's
// thread, and the capture step handles the libusb events that run the
// callback. The clock of every wait here, ring_monotonic_ms, lives here too,
// next to the waits that read it.
#include "transfer_ring.h"

#include "bench_stamp.h"
#include "camera_device.h"
#include "log.h"
#include "recorder.h"
#include "ring_entry.h"
#include "usb_context.h"

#include <sys/time.h>
#include <unistd.h>
#include <ctime>
#include <initializer_list>

namespace {

constexpr unsigned int kStreamTimeoutMs = 5000;
// Stream control requests of USB 3 boards (host to device, no data).
constexpr Uint8 kRequestStreamStart = 0xA1;
constexpr Uint8 kRequestStreamStop = 0xA2;
constexpr Uint8 kDirectionOut = 0x00;
// A cancellation that sees no transfer complete for this long gives up
// waiting (the device no longer answers at all); see cancel_libusb_transfer.
constexpr int64_t kCancelGiveUpMs = 10000;
// After a transfer error, how long the board may take to either answer or
// be reported gone (a kernel fails the pending transfers first and reports
// the device gone some 0.3 s later), and the pace of the checks.
constexpr int64_t kGoneCheckMs = 1000;
constexpr unsigned kGoneProbeTimeoutMs = 200;
constexpr useconds_t kGoneProbePauseUs = 50000;

// The longest single wait for libusb events: what the session asks of a
// waiting capture call (an interrupt, a stop) is looked at this often.
constexpr int64_t kWaitSliceMs = 20;

// How long a stopped stream waits for libusb to hand over the transfers of
// a board that is gone before it reports the stop without them.
constexpr int64_t kDrainIdleMs = 20;

// Whether the board still answers on its control endpoint: true when a
// GET_STATUS request succeeds, false once libusb reports the device gone;
// other failures are retried for up to kGoneCheckMs and then count as
// answering (the board is there but the stream broke). Caller's thread.
bool board_answers(GjUsbCameraLib& cam) {
    libusb_device_handle* h = senvora_device_handle(cam);
    if (!h) return false;
    const int64_t give_up = ring_monotonic_ms() + kGoneCheckMs;
    for (;;) {
        Uint8 status[2];
        const int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, status,
                                              sizeof status, kGoneProbeTimeoutMs);
        senvora_recorder_control(cam.recorder(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, sizeof status,
                                 status, r);
        if (r >= 0) return true;
        if (r == LIBUSB_ERROR_NO_DEVICE) return false;
        if (ring_monotonic_ms() >= give_up) return true;
        usleep(kGoneProbePauseUs);
    }
}

// The result of a capture step that found the stream stopped while it
// waited: the disconnect status when the board is gone, else the result
// so far.
Uint32 stopped_while_waiting(GjUsbCameraLib& cam, Uint32 result) {
    const Uint32 s = ring_stop_status(cam);
    return s == USB_CAMERA_DEVICE_GONE_ERROR ? s : result;
}

// Marks entry i consumed and resubmits the transfer whose buffer it holds,
// unless capture is being stopped. A failed resubmission (device gone)
// stops capture.
void consume_entry(GjUsbCameraLib& cam, int i) {
    Uint8* buffer = cam.contextOutput[i];
    set_entry_size(cam, i, 0);
    cam.m_u32UsbTaskIndex = next_entry(i);
    if (!session_running(cam) || !buffer) return;
    for (int k = 0; k < SENVORA_RING_SIZE; k++) {
        if (cam.context[k] != buffer) continue;
        const int r = ring_submit(cam, k);
        if (r != 0 && r != LIBUSB_ERROR_BUSY) session_fail(cam, kRingBroken);  // ring_submit noted a disconnect
        return;
    }
}


// Handles libusb events on the camera's context (usb_context.h) for at most
// kWaitSliceMs, and never past deadline_ms when that is not negative.
// Returns false, without waiting, once the deadline has passed.
bool pump_events(libusb_context* ctx, int64_t deadline_ms) {
    int64_t left = kWaitSliceMs;
    if (deadline_ms >= 0) {
        left = deadline_ms - ring_monotonic_ms();
        if (left <= 0) return false;
        if (left > kWaitSliceMs) left = kWaitSliceMs;
    }
    timeval tv;
    tv.tv_sec = time_t(left / 1000);
    tv.tv_usec = suseconds_t((left % 1000) * 1000);
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    return true;
}

}  // namespace

// Milliseconds of CLOCK_MONOTONIC. Any thread.
int64_t ring_monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether the board of a stream that failed is gone (or its transfer
// error not yet told from a disconnect): its transfers still in flight then
// end promptly (libusb fails them, after handing over what completed first).
inline bool ending_transfers(const GjUsbCameraLib& cam) {
    const int cause = session_cause(cam);
    return cam.transfersInFlight() != 0 &&
           (cause == kRingError || cause == kRingGone || cause == kRingGoneTold);
}

// Whether a failed transfer stopped the stream while buffers the board
// filled still wait in the ring, or are still to be handed over by libusb
// (an unplugged board's completed transfers, ahead of the failed ones):
// those hold frames the board sent, so capture goes on decoding them (in
// order) before it reports the stream stopped.
inline bool draining(const GjUsbCameraLib& cam) {
    if (session_state(cam) != CaptureState::Failed) return false;
    int i = cam.m_u32UsbTaskIndex;
    if (i < 0 || i >= SENVORA_RING_SIZE) i = 0;
    return entry_size(cam, i) != 0 || ending_transfers(cam);
}

// See transfer_ring.h. The disconnect is reported (and logged) once; later
// calls see a stopped stream, so that loops that end on
// USB_CAMERA_USB_TASK_ERROR still end. A transfer error is told from a
// disconnect by asking the board (at most kGoneCheckMs, once per stop).
Uint32 ring_stop_status(GjUsbCameraLib& cam) {
    if (session_cause(cam) == kRingError) session_fail(cam, board_answers(cam) ? kRingBroken : kRingGone);
    if (!session_swap_cause(cam, kRingGone, kRingGoneTold)) return USB_CAMERA_USB_TASK_ERROR;
    SENVORA_ERROR("board disconnected: capture stopped; plug the board in again, then close this camera and "
                  "open it anew");
    return USB_CAMERA_DEVICE_GONE_ERROR;
}

// One capture step; see transfer_ring.h. Returns the number of frames the
// decoded buffer finished, an assembler status, USB_CAMERA_USB_TIMEOUT_ERROR
// for a timed-out transfer, USB_CAMERA_USB_TASK_ERROR when capture is
// stopped (after the buffers that completed before a failed transfer have
// been decoded), USB_CAMERA_DEVICE_GONE_ERROR when the board was
// disconnected, or the result so far (0) when capture stopped while waiting
// or the deadline passed. Thread pumping the stream.
Uint32 ring_capture_step(GjUsbCameraLib& cam, int64_t deadline_ms, bool single) {
    // What the session asks of this call, as the step's result (0: go on).
    auto asked = [&](Uint32 so_far) -> Uint32 {
        const Uint32 a = session_asked(cam);
        if (a == 0) return 0;
        if (a == kSessionStepAside && !single) return so_far ? so_far : kSessionStepAside;
        return USB_CAMERA_INTERRUPTED;
    };
    auto result_of = [](Uint32 a) { return a == kSessionStepAside ? 0u : a; };
    if (const Uint32 a = asked(0)) return result_of(a);
    if (!session_running(cam) && !draining(cam)) return ring_stop_status(cam);
    cam.syncTimer(false);
    if (cam.m_u32MarkerSize == 0) return 0;

    Uint32 result = 0;
    Uint8 finished = 0;
    while (finished == 0 && (session_running(cam) || draining(cam))) {
        int i = cam.m_u32UsbTaskIndex;
        if (i < 0 || i >= SENVORA_RING_SIZE) i = cam.m_u32UsbTaskIndex = 0;
        Int32 length;
        for (;;) {
            length = entry_size(cam, i);
            if (length > 0) break;
            if (length == -1) {  // timed out: reported once, streaming goes on
                consume_entry(cam, i);
                return USB_CAMERA_USB_TIMEOUT_ERROR;
            }
            if (length == -2) {  // zero-length completion: skipped
                consume_entry(cam, i);
                i = cam.m_u32UsbTaskIndex;
                continue;
            }
            if (!session_running(cam)) {
                // Stopped: what libusb still hands over is decoded, as long
                // as it keeps coming.
                if (!ending_transfers(cam)) return stopped_while_waiting(cam, result);
                const Uint32 before = cam.m_u32TransfersInFlight.load();
                pump_events(usb_context_of(cam), ring_monotonic_ms() + kDrainIdleMs);
                if (cam.m_u32TransfersInFlight.load() == before && entry_size(cam, i) == 0)
                    return stopped_while_waiting(cam, result);
                continue;
            }
            if (cam.m_u32TransfersInFlight.load() == 0) {
                if (entry_size(cam, i) != 0) continue;  // completed meanwhile
                // Nothing can arrive any more (every resubmission failed).
                session_fail(cam, kRingRunning);
                return stopped_while_waiting(cam, result);
            }
            if (const Uint32 a = asked(result)) return result_of(a);
            if (!pump_events(usb_context_of(cam), deadline_ms)) return result;
        }

        set_flag(cam.read_callback_Flag, 0);
        // The framing was chosen at open (stream_framing_for).
        stream_count(cam.stream.stats.bytesReceived, Uint64(length));
        SENVORA_BENCH_STAMP(SENVORA_STAMP_DECODE);
        result = stream_assemble(cam.stream, cam.contextOutput[i], Uint32(length), finished);
        SENVORA_BENCH_STAMP(SENVORA_STAMP_DECODED);
        consume_entry(cam, i);
        if (capture_result_is_status(result)) return result;
    }
    return finished == 0 ? stopped_while_waiting(cam, result) : result;
}

// Starts free-running capture: sizes the transfers (stream_transfer_bytes:
// 131072 bytes for level 0, m_u32TransLvl x 2048 otherwise, whole 16 KiB
// packets on header-framed boards), claims interface 0, sends the
// stream-start request to USB 3 boards, writes CPLD register 3 with 0xC0 and
// 0x40 (which stop a stream a previous program left running), submits 32
// bulk transfers on endpoint 0x82 and writes 0x00. Entries left by the
// one-shot path are released first, and so are the bytes of a frame that
// the previous stop cut short.
// Returns 0 (also when capture was already started, doing nothing);
// USB_CAMERA_USB_TASK_ERROR when no device is open, when a buffer or transfer
// cannot be allocated (nothing stays allocated, capture not started), or when
// the last submission fails (capture then counts as started; stopped when no
// transfer at all could be submitted); USB_CAMERA_USBFS_MEMORY_ERROR when
// the ring's buffers or its submissions do not fit under the kernel's usbfs
// memory limit (nothing left submitted, capture not started);
// USB_CAMERA_DEVICE_GONE_ERROR instead
// when the submissions fail because the board was disconnected; the status
// of the first start request that fails (the stream-start request or a
// CPLD register write; the rest are not sent, nor the transfers submitted
// when it is one before them; USB_CAMERA_DEVICE_GONE_ERROR when the board
// turns out to be gone), with the transfers cancelled and capture not
// started. The camera is held by the caller
// (capture_session.h): beginCapture takes it, shot and the single-frame
// calls hold it already.
Uint32 GjUsbCameraLib::beginCaptureHeld() {
    if (session_begun(*this)) return USB_CAMERA_NO_ERROR;
    libusb_device_handle* handle = senvora_device_handle(*this);
    if (!device_open_Flag || !handle) return USB_CAMERA_USB_TASK_ERROR;

    if (session_armed(*this) || m_u32TransfersInFlight) cancel_libusb_transfer();
    ring_release(*this, true);
    session_stopped(*this);

    libusb_claim_interface(handle, 0);
    transfer_index = 0;
    m_u32UsbTaskIndex = 0;
    Uint32 allocated = USB_CAMERA_NO_ERROR;
    if (!ring_allocate(*this, kStreamTimeoutMs, &allocated))
        return allocated == USB_CAMERA_USBFS_MEMORY_ERROR ? allocated : USB_CAMERA_USB_TASK_ERROR;

    session_begin(*this);
    // The board starts the stream afresh, so the bytes of a frame that the
    // last stop cut short can never be completed: drop them rather than glue
    // them to the first new frame.
    stream_restart(stream);

    // The start requests: a board that does not take them sends nothing,
    // so their failure is capture's failure. The CPLD's 0xC0 stops a stream
    // that is still running (a program that died, or closed without
    // stopping, leaves its board streaming) and drops that stream's frame
    // in progress; only then are the transfers submitted, so that the rest
    // of such a frame never lands in them. 0x00 then runs the new stream.
    Uint32 n = 0;
    Uint32 r = USB_CAMERA_NO_ERROR;
    if (m_u8DevUsbType == 3 || m_u8DevUsbType == 4)
        r = SendVRCommand(kRequestStreamStart, kDirectionOut, 0, 0, 0, nullptr, &n);
    for (Uint32 value : {0xC0u, 0x40u})
        if (r == USB_CAMERA_NO_ERROR) r = writeReg_8_8(SENVORA_CPLD_ADDR, 3, value);
    if (r != USB_CAMERA_NO_ERROR) {
        if (!board_answers(*this)) {
            // Unplugged: told as a disconnect, as a failed submission would.
            ring_release(*this, true);
            session_stopped(*this);
            m_u32UsbTaskIndex = 0;
            SENVORA_ERROR("board disconnected: capture not started; plug the board in again, then close this "
                          "camera and open it anew");
            return USB_CAMERA_DEVICE_GONE_ERROR;
        }
        start_refused(r);
        return r;
    }

    // Entries are matched to completions, not to transfers, so a transfer
    // that could not be submitted only shortens the queue; the last
    // submission's result is the one reported. With none in flight nothing
    // can arrive: capture counts as stopped.
    int last = 0;
    for (int i = 0; i < SENVORA_RING_SIZE && last != LIBUSB_ERROR_NO_MEM; i++) last = ring_submit(*this, i);
    if (last == LIBUSB_ERROR_NO_MEM) {
        // The kernel's usbfs memory limit (ordinary transfer memory counts
        // only once submitted): the stream would run short of transfers, so
        // it does not start.
        cancel_libusb_transfer();
        ring_release(*this, true);
        session_stopped(*this);
        SENVORA_ERROR(
                    "cannot start the stream: the kernel's usbfs memory limit leaves no room for %d transfers "
                    "of %u bytes. Raise /sys/module/usbcore/parameters/usbfs_memory_mb, close other cameras, "
                    "or set a smaller u32TransLvl (see docs/limits.md)",
                    SENVORA_RING_SIZE, unsigned(m_u32RingBufferSize));
        return USB_CAMERA_USBFS_MEMORY_ERROR;
    }
    if (m_u32TransfersInFlight == 0) session_fail(*this, kRingRunning);
    if (last == LIBUSB_ERROR_NO_DEVICE) {
        session_fail(*this, kRingGone);
        return ring_stop_status(*this);
    }
    if (last != 0) return USB_CAMERA_USB_TASK_ERROR;
    SENVORA_DEBUG("capture started: %d transfers of %u bytes", SENVORA_RING_SIZE, unsigned(m_u32RingBufferSize));

    r = writeReg_8_8(SENVORA_CPLD_ADDR, 3, 0x00);
    if (r != USB_CAMERA_NO_ERROR) start_refused(r);
    return r;
}

// A start request that the board refused (status r): logged, the
// transfers cancelled and released (their buffers kept), capture not
// started. The camera is held by the caller.
void GjUsbCameraLib::start_refused(Uint32 r) {
    SENVORA_ERROR("capture not started: the board did not take the start request (%s); check the board's "
                  "connection and power, then begin capture again",
                  Senvora_statusText(r));
    if (m_u32TransfersInFlight.load() != 0) cancel_libusb_transfer();
    ring_release(*this, true);
    session_stopped(*this);
    m_u32UsbTaskIndex = 0;
}

// Starts free-running capture from the application (Senvora_beginCaptureImage):
// takes the camera (capture_session.h; a capture call on another thread
// steps aside first), starts the stream statistics afresh and runs
// beginCaptureHeld. Returns as beginCaptureHeld, or
// USB_CAMERA_CAPTURE_BUSY_ERROR when another set-up call holds the camera.
// Any thread.
Uint32 GjUsbCameraLib::beginCapture() {
    const Uint32 held = session_setup_enter(*this, SetUp::Plain);
    if (held != USB_CAMERA_NO_ERROR) return held;
    stream_stats_reset(stream);
    const Uint32 r = beginCaptureHeld();
    session_setup_leave(*this);
    return r;
}

// A restart of free-running capture by the library itself: the one place
// restarts are counted. Returns as beginCaptureHeld. The capture call's
// thread.
Uint32 GjUsbCameraLib::restartCapture() {
    const bool was = session_begun(*this);
    const Uint32 r = beginCaptureHeld();
    if (!was && session_begun(*this)) stream_count(stream.stats.restarts);
    return r;
}

// Pumps libusb events until at least one completed buffer has been decoded
// into a frame boundary, decoding each completed buffer in order.
// Returns the number of frames the last decoded buffer finished (1 or more);
// USB_CAMERA_DATA_LEN_ERROR, USB_CAMERA_FRAME_INDEX_ERROR or
// USB_CAMERA_DATA_LACK_ERROR from the assembler; USB_CAMERA_USB_TIMEOUT_ERROR
// when a transfer timed out; USB_CAMERA_USB_TASK_ERROR when capture is not
// running; 0 when capture stopped while waiting (or no framing is set up),
// or when a set-up call on another thread asked it to step aside;
// USB_CAMERA_INTERRUPTED when Senvora_interruptCapture, a stop or a close
// ended its wait; USB_CAMERA_CAPTURE_BUSY_ERROR, doing nothing, while another
// thread's capture or set-up call holds the camera. Any thread; the
// camera's queue may be read on another.
Uint32 GjUsbCameraLib::capture() {
    const Uint32 held = session_capture_enter(*this);
    if (held != USB_CAMERA_NO_ERROR) return held;
    const Uint32 r = ring_capture_step(*this, -1);
    session_capture_leave(*this);
    return r;
}

// Stops capture (see endCapture). The camera is held by the caller.
Uint32 GjUsbCameraLib::endCaptureHeld() {
    Uint32 n = 0;
    if (m_u8DevUsbType == 3) SendVRCommand(kRequestStreamStop, kDirectionOut, 0, 0, 0, nullptr, &n);
    cancel_libusb_transfer();
    ring_release(*this, true);
    m_u32UsbTaskIndex = 0;
    session_stopped(*this);
    SENVORA_DEBUG("capture stopped");
    writeReg_8_8(SENVORA_CPLD_ADDR, 3, 0xC0);
    writeReg_8_8(SENVORA_CPLD_ADDR, 3, 0x40);
    return USB_CAMERA_NO_ERROR;
}

// Stops capture: sends the stream-stop request to type 3 boards, cancels the
// transfers and waits for each to finish, frees them, and writes CPLD
// register 3 with 0xC0, 0x40. The frame queue and the frame in progress stay
// as they are. A capture call waiting on another thread ends first, with
// USB_CAMERA_INTERRUPTED. Returns 0, or USB_CAMERA_CAPTURE_BUSY_ERROR (nothing
// done) while another set-up call holds the camera. Any thread.
Uint32 GjUsbCameraLib::endCapture() {
    const Uint32 held = session_setup_enter(*this, SetUp::Stop);
    if (held != USB_CAMERA_NO_ERROR) return held;
    const Uint32 r = endCaptureHeld();
    session_setup_leave(*this);
    return r;
}

// Cancels every ring transfer and handles events until each transfer in
// flight has reported its completion, so that none is still in flight when
// the ring is freed. Enters Stopping first, so that nothing is resubmitted
// meanwhile; the caller sets the state that follows. Should the device stop
// answering altogether (no completion for 10 s), it gives up; ring_release
// then abandons the transfers rather than freeing them. Resets
// transfer_index to 0. The camera is held by the caller.
void GjUsbCameraLib::cancel_libusb_transfer() {
    session_stopping(*this);
    for (int i = 0; i < SENVORA_RING_SIZE; i++)
        if (transfer[i]) libusb_cancel_transfer(transfer[i]);

    int64_t lastProgress = ring_monotonic_ms();
    while (m_u32TransfersInFlight.load() > 0) {
        const Uint32 before = m_u32TransfersInFlight.load();
        timeval tv{0, 100 * 1000};
        libusb_handle_events_timeout_completed(usb_context_of(*this), &tv, nullptr);
        const int64_t now = ring_monotonic_ms();
        if (m_u32TransfersInFlight.load() < before)
            lastProgress = now;
        else if (now - lastProgress > kCancelGiveUpMs)
            break;
    }
    transfer_index = 0;
}

// Senvora_interruptCapture: see SenvoraLib.h. One atomic or on the session
// word; a waiting capture call sees it within one wait slice (20 ms).
void Senvora_interruptCapture(SenvoraHandle useHandle) {
    session_interrupt(*static_cast<GjUsbCameraLib*>(static_cast<UsbCameraLib*>(useHandle)));
}
