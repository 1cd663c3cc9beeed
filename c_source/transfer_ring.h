/* Internal helpers of the transfer ring, shared by the free-running capture
 * (transfer_ring.cpp) and the trigger and single-frame modes (trigger.cpp).
 * Not part of the library's interface. */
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

/* Allocates the buffer and the transfer of every ring entry that lacks
 * them and fills every transfer for the stream endpoint with timeout_ms.
 * Returns false, with every entry released, when memory runs out. */
bool ring_allocate(GjUsbCameraLib& cam, unsigned int timeout_ms);

/* Submits the transfer of entry i. Returns the libusb result; success counts
 * the transfer as in flight. */
int ring_submit(GjUsbCameraLib& cam, int i);

/* Frees the buffers and transfers of every entry. Call only after
 * cancel_libusb_transfer(): none may be in flight. */
void ring_release(GjUsbCameraLib& cam);

/* Why a stream stopped by itself (m_s32StreamStop), in the order of what
 * each says: not at all (or by endCapture), a transfer error whose cause is
 * still to be told, a transfer error with the board still there, the board
 * disconnected (not yet reported, reported). */
enum RingStop { kRingRunning = 0, kRingError = 1, kRingBroken = 2, kRingGone = 3, kRingGoneTold = 4 };

/* The status a stopped stream reports: USB_CAMERA_DEVICE_GONE_ERROR the
 * first time it is asked after the board was found disconnected (a transfer
 * error is first checked with a request to the board, see
 * transfer_ring.cpp), else USB_CAMERA_USB_TASK_ERROR. Thread pumping the
 * stream. */
Uint32 ring_stop_status(GjUsbCameraLib& cam);

/* One capture step (GjUsbCameraLib::capture). With deadline_ms >= 0 (a
 * ring_monotonic_ms() value) every wait for libusb events is bounded by it,
 * and the step returns its result so far once the deadline has passed with
 * no data; with deadline_ms < 0 it waits as long as libusb does. */
Uint32 ring_capture_step(GjUsbCameraLib& cam, int64_t deadline_ms);

#endif
