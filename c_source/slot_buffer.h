/* Frame slot memory.
 *
 * Every slot buffer carries a reference count. The camera holds one
 * reference per buffer it owns; a frame handed to an application may be
 * retained (Senvora_retainImageData: the Python module's views, the
 * GStreamer element's memories) and is then never written again by the
 * library: when its slot comes round for refilling while the memory is still
 * referenced, the slot takes fresh memory from the camera's spare blocks
 * and the held block joins the spares, to be reused once its last holder
 * has let go. Steady streaming therefore allocates nothing; only a holder
 * that keeps more blocks than ever before makes the camera map a new one.
 *
 * No lock anywhere: holders only move the atomic count (on any thread); the
 * spares belong to the thread that fills the slots.
 *
 * Blocks are mapped anonymously and never cleared by hand: pages nothing
 * has written are the kernel's zero pages, so a camera configured for huge
 * frames costs resident memory only as frames arrive. */
#ifndef SENVORA_SLOT_BUFFER_H
#define SENVORA_SLOT_BUFFER_H

#include <cstddef>
#include <cstdint>
#include "common.h"

/* A new buffer of size bytes, page-aligned and reading as zeros, with one
 * reference (the caller's). Returns null when size is 0 or no memory can be
 * mapped. Any thread. */
Uint8* slot_buffer_alloc(size_t size);
/* Adds a reference to a buffer from slot_buffer_alloc. Null is ignored. Any thread. */
void slot_buffer_retain(Uint8* data);
/* Drops a reference; the last one unmaps the memory. Null is ignored. Any thread. */
void slot_buffer_release(Uint8* data);
/* Whether anyone but the one holder asking still references the buffer.
 * An acquire load: once it says false, every earlier holder's reads of the
 * bytes happen before the caller's next writes. Any thread. */
bool slot_buffer_shared(const Uint8* data);

/* The spare blocks of one camera, all of one size (the camera's slot size). */
struct SlotSpares {
    static constexpr Uint32 kMaxBlocks = 32;
    Uint8* block[kMaxBlocks] = {};  /* one reference each */
    Uint32 count = 0;               /* blocks held */
    Uint32 limit = 0;               /* at most this many are kept (set by slot_spares_reset) */
    size_t size = 0;                /* bytes of each block; 0: the camera has no slot buffers */
};

/* Drops every spare block and sets the size of blocks to come (0: none).
 * The number kept is bounded by count (SENVORA_FIFO_SLOTS up to
 * kMaxBlocks) and by bytes (256 MiB of spares, but never fewer than
 * SENVORA_FIFO_SLOTS blocks). The filling thread, or a caller while no
 * capture runs. */
void slot_spares_reset(SlotSpares& spares, size_t size);

/* The memory a slot is to be filled with next, given the buffer it holds
 * (its reference passes to the result): current itself when nobody else
 * references it; otherwise a spare nobody references any more, or a new
 * block, while current moves to the spares (or, with the spares full, the
 * slot's reference to it is dropped). Null when current is null and the
 * camera has no slot size, or when memory for a new block cannot be mapped
 * (the frame is then not stored, as with no buffers at all; the next refill
 * tries again). The thread filling the slots. */
Uint8* slot_refill(SlotSpares& spares, Uint8* current);

/* Drops the camera's references to n slot buffers (setting them null) and
 * to every spare. The one release path of a camera's slot memory. The
 * filling thread, or a caller while no capture runs. */
void slot_buffers_drop(SenvoraOutData* slots, size_t n, SlotSpares& spares);

/* Whether count blocks of size bytes can be given to this process at all:
 * within the address-space and data limits (RLIMIT_AS, RLIMIT_DATA) beyond
 * what it has mapped already, within physical memory plus swap, and within
 * its cgroup's memory limit. Returns USB_CAMERA_NO_ERROR, or
 * USB_CAMERA_BUFFER_ERROR after logging a line that names the size and the
 * limit. Touches no memory. Any thread. */
Uint32 slot_memory_check(uint64_t count, uint64_t size);

#endif
