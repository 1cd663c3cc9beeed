/* The hand-over of a ring entry between the completion callback that fills
 * it (transfer_ring.cpp) and the capture step that consumes it
 * (capture_cycle.cpp); the opening comment of transfer_ring.cpp describes
 * the protocol. Inline so that both per-frame paths keep them in line. Not
 * part of the library's interface. */
#ifndef SENVORA_RING_ENTRY_H
#define SENVORA_RING_ENTRY_H

#include "GjUsbCameraLib.h"

/* The entry after entry i, round the ring. */
inline int next_entry(int i) { return i + 1 >= SENVORA_RING_SIZE ? 0 : i + 1; }

/* The size the callback published for entry i (acquire: contextOutput[i] is
 * then the buffer it filled); 0 while the entry is free. Capture step. */
inline Int32 entry_size(const GjUsbCameraLib& cam, int i) {
    return __atomic_load_n(&cam.contextSize[i], __ATOMIC_ACQUIRE);
}
/* Publishes entry i with size (release: after contextOutput[i]), or frees it
 * with 0. The callback fills, the capture step frees. */
inline void set_entry_size(GjUsbCameraLib& cam, int i, Int32 size) {
    __atomic_store_n(&cam.contextSize[i], size, __ATOMIC_RELEASE);
}
/* The completion flags of the camera's members (see GjUsbCameraLib.h). */
inline void set_flag(BOOL& flag, BOOL value) { __atomic_store_n(&flag, value, __ATOMIC_RELAXED); }

#endif
