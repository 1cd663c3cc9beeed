/* Frame slot buffers with a reference count, so that a frame view handed to
 * an application (the Python module's memoryviews) can keep a slot's memory
 * alive after the camera has replaced or freed its buffers. */
#ifndef SENVORA_SLOT_BUFFER_H
#define SENVORA_SLOT_BUFFER_H

#include <cstddef>
#include "common.h"

/* Allocates a zeroed, page-aligned buffer of size bytes with one
 * reference (the camera's). Returns null when memory is exhausted. Any thread. */
Uint8* slot_buffer_alloc(size_t size);
/* Adds a reference to a buffer from slot_buffer_alloc. Any thread. */
void slot_buffer_retain(Uint8* data);
/* Drops a reference; the last one frees the memory. Null is ignored. Any thread. */
void slot_buffer_release(Uint8* data);

#endif
