// Reference-counted frame slot buffers.
#include "slot_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "SenvoraLib.h"

namespace {
// The header sits right before the data, padded so the data stays 64-byte aligned.
struct alignas(64) SlotHeader {
    std::atomic<long> refs;
};
static_assert(sizeof(SlotHeader) == 64, "header keeps data aligned");

SlotHeader* header_of(Uint8* data) { return reinterpret_cast<SlotHeader*>(data) - 1; }
}  // namespace

Uint8* slot_buffer_alloc(size_t size) {
    if (size > SIZE_MAX - sizeof(SlotHeader)) return nullptr;
    size_t total = (sizeof(SlotHeader) + size + 63) / 64 * 64;
    void* mem = std::aligned_alloc(64, total);
    if (!mem) return nullptr;
    // Zeroed once, so a view never shows bytes nothing wrote.
    std::memset(mem, 0, total);
    SlotHeader* h = new (mem) SlotHeader;
    h->refs.store(1, std::memory_order_relaxed);
    return reinterpret_cast<Uint8*>(h + 1);
}

void slot_buffer_retain(Uint8* data) {
    if (data) header_of(data)->refs.fetch_add(1, std::memory_order_relaxed);
}

void slot_buffer_release(Uint8* data) {
    if (!data) return;
    SlotHeader* h = header_of(data);
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        h->~SlotHeader();
        std::free(h);
    }
}

// Keeps the memory of a frame's data (pu8ImageData of a frame from
// Senvora_readImage or Senvora_getSingleFrame) alive beyond the camera's own
// use of it, until the matching Senvora_releaseImageData. The bytes stay
// readable but may be overwritten by later frames while the camera still
// uses the slot. Any thread.
void Senvora_retainImageData(const Uint8* data) { slot_buffer_retain(const_cast<Uint8*>(data)); }

// Drops a reference taken by Senvora_retainImageData. Any thread.
void Senvora_releaseImageData(const Uint8* data) { slot_buffer_release(const_cast<Uint8*>(data)); }
