/* Internal helpers of the transfer ring (transfer_ring.cpp) and of the
 * capture that drives it (capture_cycle.cpp), shared with the trigger and
 * single-frame modes (trigger.cpp) and open (camera_open.cpp). Not part of
 * the library's interface. */
#ifndef SENVORA_TRANSFER_RING_H
#define SENVORA_TRANSFER_RING_H

#include <cstddef>
#include <cstdint>

#include "GjUsbCameraLib.h"

/* Milliseconds of CLOCK_MONOTONIC. */
int64_t ring_monotonic_ms();

/* A page-aligned transfer buffer of size bytes (std::free releases it), or
 * nullptr when size is 0 or memory runs out. */
Uint8* ring_buffer_alloc(size_t size);

/* The size of every ring transfer for the current configuration
 * (u32TransLvl x 2048 bytes, or open's default); stores it in
 * m_u32MaxTransferSize. */
Uint32 ring_transfer_size(GjUsbCameraLib& cam);

/* Gives the ring its 32 transfer buffers for ring_transfer_size(): usbfs
 * memory mapped from the kernel where it can, else ordinary memory
 * (m_u32TransferMemory says which); keeps buffers of the right size. Open
 * calls it, so that the memory a stream needs is held from open to close.
 * Returns 0, USB_CAMERA_USBFS_MEMORY_ERROR (the kernel's usbfs memory limit)
 * or USB_CAMERA_BUFFER_ERROR. */
Uint32 ring_reserve(GjUsbCameraLib& cam);

/* Gives every ring entry its buffer (ring_reserve) and a transfer, keeping
 * those it has, and fills every transfer for the stream endpoint with
 * timeout_ms. Returns false, with every entry released and *status (when
 * given) set to USB_CAMERA_USBFS_MEMORY_ERROR or USB_CAMERA_BUFFER_ERROR,
 * when they cannot be had. */
bool ring_allocate(GjUsbCameraLib& cam, unsigned int timeout_ms, Uint32* status = nullptr);

/* Submits the transfer of entry i. Returns the libusb result; success counts
 * the transfer as in flight. */
int ring_submit(GjUsbCameraLib& cam, int i);

/* Frees the transfers of every entry, and their buffers unless
 * keep_buffers. Call only after cancel_libusb_transfer(): none may be in
 * flight (transfers still counted in flight are abandoned, not freed). */
void ring_release(GjUsbCameraLib& cam, bool keep_buffers = false);

/* Why a stream stopped by itself (the session's cause, capture_session.h), in the order of what
 * each says: not at all (or by endCapture), a transfer error whose cause is
 * still to be told, a transfer error with the board still there, the board
 * disconnected (not yet reported, reported). */
enum RingStop { kRingRunning = 0, kRingError = 1, kRingBroken = 2, kRingGone = 3, kRingGoneTold = 4 };

/* The status a stopped stream reports: USB_CAMERA_DEVICE_GONE_ERROR the
 * first time it is asked after the board was found disconnected (a transfer
 * error is first checked with a request to the board, see
 * capture_cycle.cpp), else USB_CAMERA_USB_TASK_ERROR. Thread pumping the
 * stream. */
Uint32 ring_stop_status(GjUsbCameraLib& cam);

/* One capture step (GjUsbCameraLib::capture), run by the capture call that
 * holds the camera. With deadline_ms >= 0 (a ring_monotonic_ms() value)
 * every wait for libusb events is bounded by it, and the step returns its
 * result so far once the deadline has passed with no data; with
 * deadline_ms < 0 it waits as long as the transfers do. Waits are cut into
 * slices of at most 20 ms, after each of which the step looks at what the
 * session asks of it (capture_session.h): USB_CAMERA_INTERRUPTED for an
 * interrupt, stop or close; the result so far when a set-up call waits
 * (USB_CAMERA_INTERRUPTED instead when single: a single-frame call has no
 * result so far). */
Uint32 ring_capture_step(GjUsbCameraLib& cam, int64_t deadline_ms, bool single = false);

#endif
