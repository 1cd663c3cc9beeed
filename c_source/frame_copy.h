/* Copies of image bytes from transfer buffers into frame slots. */
#ifndef SENVORA_FRAME_COPY_H
#define SENVORA_FRAME_COPY_H

#include <cstddef>
#include <cstring>
#include "common.h"

/* Whether slots of slotBytes bytes each (all SENVORA_FIFO_SLOTS of them),
 * holding frames of format fmt, are better filled with streaming stores:
 * true when together they exceed half of the last-level cache, so that
 * frames would be evicted before a reader comes back to them anyway. Never
 * for JPEG: a compressed frame fills only a part of its slot, known only
 * when it has arrived, and frames that stay in the cache are copied faster
 * by memcpy. Any thread. */
bool frame_copy_streaming_pays(size_t slotBytes, format_mode fmt);

/* Copies shorter than this are not worth the alignment and the fence. */
constexpr size_t kFrameCopyStreamingMin = 1024;

/* Copies n bytes from src to dst (which must not overlap) with non-temporal
 * stores that bypass the caches, fenced before returning so that a release
 * store after the call publishes them like ordinary stores. Copies under
 * kFrameCopyStreamingMin, and every copy where the processor has no such
 * stores, are memcpy. Any thread. */
void frame_copy_streaming(Uint8* dst, const Uint8* src, size_t n);

/* The slot copy of the assemblers: frame_copy_streaming with streaming,
 * otherwise memcpy. Any thread. */
inline void frame_copy(Uint8* dst, const Uint8* src, size_t n, bool streaming) {
    if (streaming && n >= kFrameCopyStreamingMin)
        frame_copy_streaming(dst, src, n);
    else
        std::memcpy(dst, src, n);
}

#endif
