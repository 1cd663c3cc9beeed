// Reference-counted frame slot buffers.
#include "slot_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "SenvoraLib.h"

namespace {
// The header sits in the last bytes of the page before the data, so that the
// data starts on a page like the transfer buffers do: packets copied from a
// transfer keep their offsets within a cache line (the stores of the copy are
// aligned whenever the loads are), and callers get frames aligned for any
// vector type.
struct alignas(64) SlotHeader {
    std::atomic<long> refs;
};
static_assert(sizeof(SlotHeader) == 64, "header keeps data aligned");
constexpr size_t kDataOffset = 4096;

SlotHeader* header_of(Uint8* data) { return reinterpret_cast<SlotHeader*>(data) - 1; }
Uint8* block_of(Uint8* data) { return data - kDataOffset; }
}  // namespace

Uint8* slot_buffer_alloc(size_t size) {
    if (size > SIZE_MAX - kDataOffset) return nullptr;
    // The exact size, so that a write past the data is past the block too.
    const size_t total = kDataOffset + size;
    void* block = nullptr;
    if (posix_memalign(&block, kDataOffset, total) != 0) return nullptr;
    Uint8* mem = static_cast<Uint8*>(block);
    // Zeroed once, so a view never shows bytes nothing wrote.
    std::memset(mem, 0, total);
    Uint8* data = mem + kDataOffset;
    SlotHeader* h = new (header_of(data)) SlotHeader;
    h->refs.store(1, std::memory_order_relaxed);
    return data;
}

void slot_buffer_retain(Uint8* data) {
    if (data) header_of(data)->refs.fetch_add(1, std::memory_order_relaxed);
}

void slot_buffer_release(Uint8* data) {
    if (!data) return;
    SlotHeader* h = header_of(data);
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        h->~SlotHeader();
        std::free(block_of(data));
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
