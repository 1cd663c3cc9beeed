/* Copies of image bytes from transfer buffers into frame slots. */
#ifndef SENVORA_FRAME_COPY_H
#define SENVORA_FRAME_COPY_H

#include <cstddef>
#include "common.h"

/* Whether slots of slotBytes bytes each (all SENVORA_FIFO_SLOTS of them)
 * are better filled with streaming stores: true when together they exceed
 * half of the last-level cache, so that frames would be evicted before a
 * reader comes back to them anyway. Any thread. */
bool frame_copy_streaming_pays(size_t slotBytes);

/* Copies n bytes from src to dst (which must not overlap). With streaming,
 * the bulk is written with non-temporal stores that bypass the caches and
 * are fenced before returning, so that a release store after the call
 * publishes them like ordinary stores; without it (or where the processor
 * has no such stores) this is memcpy. Any thread. */
void frame_copy(Uint8* dst, const Uint8* src, size_t n, bool streaming);

#endif
