// The ring of 32 asynchronous bulk transfers on the stream endpoint and the
// capture loop that drives it.
//
// Ring entries and transfers are matched by completion order: the k-th
// completion fills entry k modulo 32 (transfer_index), and capture() consumes
// entries in the same order (m_u32UsbTaskIndex). A transfer is resubmitted
// once capture() has consumed the entry its completion filled, so a buffer is
// never in flight while it waits for or undergoes decoding, and the callback
// can never lap the capture loop.
//
// Nothing here starts a thread. read_callback runs inside libusb event
// handling on whichever caller thread handles events: the one pumping
// capture(), or another one whose synchronous register request handles
// events meanwhile. So an entry is handed over like a queue slot: the
// callback writes contextOutput and then publishes contextSize with a release
// store; capture() reads contextSize with an acquire load, decodes, and
// releases the entry by storing 0.
#include "transfer_ring.h"

#include "bench_stamp.h"
#include "camera_device.h"
#include "log.h"
#include "recorder.h"
#include "usb_context.h"

#include <sched.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

inline int next_entry(int i) { return i + 1 >= SENVORA_RING_SIZE ? 0 : i + 1; }

inline Int32 entry_size(const GjUsbCameraLib& cam, int i) {
    return __atomic_load_n(&cam.contextSize[i], __ATOMIC_ACQUIRE);
}
inline void set_entry_size(GjUsbCameraLib& cam, int i, Int32 size) {
    __atomic_store_n(&cam.contextSize[i], size, __ATOMIC_RELEASE);
}
// The completion flags of the camera's members (see GjUsbCameraLib.h).
inline void set_flag(BOOL& flag, BOOL value) { __atomic_store_n(&flag, value, __ATOMIC_RELAXED); }

// The longest single wait for libusb events: what the session asks of a
// waiting capture call (an interrupt, a stop) is looked at this often.
constexpr int64_t kWaitSliceMs = 20;
// transfer_index after a failed transfer: later completions are not
// recorded, until the next start sets it to 0.
constexpr Uint8 kEntriesClosed = 0xFF;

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

// A transfer buffer of size bytes, page-aligned (std::free releases it), or
// nullptr when size is 0 or memory is exhausted. Page-aligned like the slots,
// so that the packets of a transfer and the frame bytes they are copied to
// share their offsets within a cache line and the copies store aligned.
// Caller's thread.
Uint8* ring_buffer_alloc(size_t size) {
    void* p = nullptr;
    return size && posix_memalign(&p, 4096, size) == 0 ? static_cast<Uint8*>(p) : nullptr;
}

// Frees the ring's buffers (whichever memory they are) and forgets their
// size. Nothing may be in flight. Caller's thread.
void ring_free_buffers(GjUsbCameraLib& cam) {
    libusb_device_handle* handle = senvora_device_handle(cam);
    for (int i = 0; i < SENVORA_RING_SIZE; i++) {
        if (!cam.context[i]) continue;
        if (cam.m_u32TransferMemory && handle)
            libusb_dev_mem_free(handle, cam.context[i], cam.m_u32RingBufferSize);
        else if (!cam.m_u32TransferMemory)
            std::free(cam.context[i]);
        cam.context[i] = nullptr;
    }
    cam.m_u32RingBufferSize = 0;
    cam.m_u32TransferMemory = 0;
}

// The size of every ring transfer for the configuration and the stream's
// framing (stream_transfer_bytes), stored in m_u32MaxTransferSize. Caller's
// thread.
Uint32 ring_transfer_size(GjUsbCameraLib& cam) {
    cam.m_u32MaxTransferSize = stream_transfer_bytes(cam.m_u32TransLvl, cam.stream.framing);
    return cam.m_u32MaxTransferSize;
}

// Gives the ring its 32 buffers of ring_transfer_size() bytes, keeping
// those it has when their size still fits. On Linux the buffers are usbfs
// memory that the kernel maps into the process (libusb_dev_mem_alloc): the
// device's data then lands where the assembler reads it, instead of being
// copied by the kernel from its own buffer at every completion. That memory
// counts against the kernel's usbfs memory limit (usbcore.usbfs_memory_mb,
// 16 MiB by default) from now until close, so the ring that a stream needs
// is held while the camera is open. When the kernel refuses the mapping for
// another reason (no usbfs mmap, or a platform without it), the buffers are
// ordinary memory, which the kernel counts only while transfers are in
// flight. The kind is logged at debug level and kept in
// m_u32TransferMemory. Nothing may be in flight.
// Returns 0; USB_CAMERA_USBFS_MEMORY_ERROR when the kernel refused the
// mapping for lack of memory (ENOMEM) while ordinary memory of the same size
// is there: the usbfs memory limit (no buffer kept); USB_CAMERA_BUFFER_ERROR
// when ordinary memory runs out too (no buffer kept). Caller's thread.
Uint32 ring_reserve(GjUsbCameraLib& cam) {
    const Uint32 size = ring_transfer_size(cam);
    if (cam.m_u32RingBufferSize == size && cam.context[0]) return USB_CAMERA_NO_ERROR;
    ring_free_buffers(cam);
    if (size == 0) return USB_CAMERA_BUFFER_ERROR;
    libusb_device_handle* handle = senvora_device_handle(cam);
    int mapErrno = ENODEV;
    if (handle) {
        int i = 0;
        for (; i < SENVORA_RING_SIZE; i++) {
            errno = 0;
            cam.context[i] = libusb_dev_mem_alloc(handle, size);
            if (!cam.context[i]) break;
        }
        cam.m_u32RingBufferSize = size;
        cam.m_u32TransferMemory = 1;
        if (i == SENVORA_RING_SIZE) {
            SENVORA_DEBUG("transfer memory: usbfs memory mapped from the kernel, %d x %u bytes",
                        SENVORA_RING_SIZE, unsigned(size));
            return USB_CAMERA_NO_ERROR;
        }
        mapErrno = errno ? errno : ENODEV;
        ring_free_buffers(cam);
    }
    for (int i = 0; i < SENVORA_RING_SIZE; i++) {
        cam.context[i] = ring_buffer_alloc(size);
        if (!cam.context[i]) {
            ring_free_buffers(cam);
            return USB_CAMERA_BUFFER_ERROR;
        }
    }
    if (mapErrno == ENOMEM) {
        // Memory itself is there: what the kernel lacked is usbfs memory,
        // which ordinary buffers need as well once they are submitted.
        ring_free_buffers(cam);
        SENVORA_ERROR(
                    "cannot reserve %d transfers of %u bytes: the kernel's usbfs memory limit is reached "
                    "(other cameras or programs hold it). Raise "
                    "/sys/module/usbcore/parameters/usbfs_memory_mb, close other cameras, or set a smaller "
                    "u32TransLvl (see docs/limits.md)",
                    SENVORA_RING_SIZE, unsigned(size));
        return USB_CAMERA_USBFS_MEMORY_ERROR;
    }
    cam.m_u32RingBufferSize = size;
    cam.m_u32TransferMemory = 0;
    SENVORA_DEBUG(
                "transfer memory: ordinary memory, %d x %u bytes (the kernel did not map usbfs memory: %s)",
                SENVORA_RING_SIZE, unsigned(size), std::strerror(mapErrno));
    return USB_CAMERA_NO_ERROR;
}

// Gives the ring its buffers (ring_reserve) and every entry a transfer
// (keeping those it has), and fills each transfer for the stream endpoint
// with timeout_ms. Returns true; false when buffers or transfers could not
// be had, with every entry released and *status (when given) set to
// USB_CAMERA_USBFS_MEMORY_ERROR or USB_CAMERA_BUFFER_ERROR. Nothing may be
// in flight. Caller's thread.
bool ring_allocate(GjUsbCameraLib& cam, unsigned int timeout_ms, Uint32* status) {
    libusb_device_handle* handle = senvora_device_handle(cam);
    Uint32 reserved = ring_reserve(cam);
    for (int i = 0; reserved == USB_CAMERA_NO_ERROR && i < SENVORA_RING_SIZE; i++)
        if (!cam.transfer[i] && !(cam.transfer[i] = libusb_alloc_transfer(0))) reserved = USB_CAMERA_BUFFER_ERROR;
    if (status) *status = reserved;
    if (reserved != USB_CAMERA_NO_ERROR) {
        ring_release(cam);
        return false;
    }
    for (int i = 0; i < SENVORA_RING_SIZE; i++) {
        libusb_fill_bulk_transfer(cam.transfer[i], handle, SENVORA_STREAM_EP, cam.context[i],
                                  int(cam.m_u32RingBufferSize), GjUsbCameraLib::read_callback, &cam,
                                  timeout_ms);
        cam.transfer[i]->flags = 0;
    }
    return true;
}

// Submits the transfer of entry i and counts it in flight when libusb took
// it; a refusal because the board is gone is noted as the stream's stop.
// Returns the libusb result (LIBUSB_ERROR_BUSY for one already in flight).
// Caller's thread.
int ring_submit(GjUsbCameraLib& cam, int i) {
    if (!cam.transfer[i]) return LIBUSB_ERROR_NOT_FOUND;
    // Counted before submitting: the completion may run at once on another
    // thread that handles events.
    cam.m_u32TransfersInFlight.fetch_add(1);
    const int r = libusb_submit_transfer(cam.transfer[i]);
    if (r != 0) cam.m_u32TransfersInFlight.fetch_sub(1);
    if (r == LIBUSB_ERROR_NO_DEVICE) session_fail(cam, kRingGone);
    return r;
}

// Frees every entry's transfer and clears the entries; the buffers too
// unless keep_buffers (a stop keeps the ring's memory for the next start).
// Transfers still counted in flight (a cancellation that had to give up)
// are abandoned instead of freed, buffers and all, so that libusb never
// completes into freed memory. Caller's thread.
void ring_release(GjUsbCameraLib& cam, bool keep_buffers) {
    const bool abandon = cam.m_u32TransfersInFlight.load() != 0;
    for (int i = 0; i < SENVORA_RING_SIZE; i++) {
        if (!abandon && cam.transfer[i]) libusb_free_transfer(cam.transfer[i]);
        cam.transfer[i] = nullptr;
        cam.contextOutput[i] = nullptr;
        cam.contextSize[i] = 0;
    }
    if (abandon) {
        for (Uint8*& buffer : cam.context) buffer = nullptr;
        cam.m_u32RingBufferSize = 0;
        cam.m_u32TransferMemory = 0;
    } else if (!keep_buffers) {
        ring_free_buffers(cam);
    }
    cam.m_u32TransfersInFlight = 0;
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

// Completion callback of every ring transfer; the transfer's user data is
// the camera. Records the completed buffer in entry transfer_index: its
// length (-2 for zero bytes), -1 for a timeout; an error also fails the
// stream (capture_session.h), and what arrived before it is recorded like a
// completion, to be decoded before the stop is reported. A cancellation
// records nothing.
// The transfer is resubmitted by capture() once it has consumed the entry.
// Runs inside libusb event handling, on whichever caller thread handles
// events (one at a time).
void LIBUSB_CALL GjUsbCameraLib::read_callback(libusb_transfer* transfer) {
    GjUsbCameraLib* cam = static_cast<GjUsbCameraLib*>(transfer->user_data);
    senvora_recorder_bulk(cam->m_pRecorder, transfer);
    if (cam->transfer_index == kEntriesClosed) {
        // A transfer failed before this one ended: the stream has a gap
        // there, so what came after it continues no frame before it.
        cam->m_u32TransfersInFlight.fetch_sub(1);
        return;
    }
    const int idx = cam->transfer_index < SENVORA_RING_SIZE ? cam->transfer_index : 0;
    bool advance = true;
    Int32 size = 0;
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        size = transfer->actual_length > 0 ? transfer->actual_length : -2;
        set_flag(cam->read_ready_Flag, 1);
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        size = -1;
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        // Ours (a stop, in state Stopping); one from elsewhere stops a
        // running stream.
        session_fail(*cam, kRingRunning);
        advance = false;
        break;
    default:  // error, stall, device gone, overflow: the stream stops here
        // A kernel fails the pending transfers of an unplugged board with a
        // plain error first; ring_stop_status tells the two apart. The bytes
        // that arrived before the failure are the board's: the ends of
        // frames it sent whole are among them, so they are decoded like any
        // other (a frame cut by the failure is dropped at the next start).
        // With none, the entry is skipped like a zero-length completion.
        session_fail(*cam, transfer->status == LIBUSB_TRANSFER_NO_DEVICE ? kRingGone
                           : transfer->status == LIBUSB_TRANSFER_ERROR   ? kRingError
                                                                         : kRingBroken);
        // Completions after it are not recorded (kEntriesClosed).
        size = transfer->actual_length > 0 ? transfer->actual_length : -2;
        set_flag(cam->read_ready_Flag, 0);
        break;
    }
    cam->contextOutput[idx] = transfer->buffer;
    set_entry_size(*cam, idx, size);
    set_flag(cam->read_callback_Flag, 1);
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED && transfer->status != LIBUSB_TRANSFER_TIMED_OUT &&
        transfer->status != LIBUSB_TRANSFER_CANCELLED)
        cam->transfer_index = kEntriesClosed;
    else if (advance)
        cam->transfer_index = Uint8(next_entry(idx));
    // Last: a capture loop that sees no transfer in flight then sees the entry.
    cam->m_u32TransfersInFlight.fetch_sub(1);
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
