// The ring of 32 asynchronous bulk transfers on the stream endpoint: its
// buffers (their size and reservation), the transfers, their submission and
// release, and the completion callback. The capture life that drives the
// ring (begin, restart and end of capture, the capture step, the stop
// status, cancellation) is capture_cycle.cpp.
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
// releases the entry by storing 0 (ring_entry.h).
#include "transfer_ring.h"

#include "camera_device.h"
#include "log.h"
#include "recorder.h"
#include "ring_entry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// transfer_index after a failed transfer: later completions are not
// recorded, until the next start sets it to 0.
constexpr Uint8 kEntriesClosed = 0xFF;

}  // namespace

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
