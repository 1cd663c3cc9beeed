// Reference-counted frame slot memory, the camera's spare blocks and the
// check of a slot total against what the process may have.
#include "slot_buffer.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "GjUsbCameraLib.h"
#include "SenvoraLib.h"
#include "log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SLOT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SLOT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SLOT_POISON(p, n) ((void)(p), (void)(n))
#define SLOT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// A block is one anonymous mapping: a header page, the data from the second
// page on (so that data starts on a page like the transfer buffers do:
// packets copied from a transfer keep their offsets within a cache line, and
// callers get frames aligned for any vector type), and an inaccessible guard
// page after the data's last page. The header sits in the last bytes of the
// first page. Under ASan the bytes between the data's end and its last
// page's end are poisoned, so a write past the data is caught there too.
struct alignas(64) SlotHeader {
    std::atomic<long> refs;
    std::atomic<long> held;  // of refs, those taken by Senvora_retainImageData
    size_t mapped;  // bytes of the whole mapping
    size_t size;    // bytes of data
};
static_assert(sizeof(SlotHeader) == 64, "header keeps data aligned");

size_t page_size() {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

SlotHeader* header_of(const Uint8* data) {
    return reinterpret_cast<SlotHeader*>(const_cast<Uint8*>(data)) - 1;
}

size_t round_to_pages(size_t n) {
    const size_t p = page_size();
    return (n + p - 1) / p * p;
}

// Bytes the process has mapped, and of those its private writable data
// (VmData), from /proc/self/statm; 0 when unreadable.
void mapped_now(uint64_t& total, uint64_t& data) {
    unsigned long pages = 0, resident = 0, shared = 0, text = 0, lib = 0, dataPages = 0;
    total = data = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return;
    if (std::fscanf(f, "%lu %lu %lu %lu %lu %lu", &pages, &resident, &shared, &text, &lib,
                    &dataPages) == 6) {
        total = uint64_t(pages) * page_size();
        data = uint64_t(dataPages) * page_size();
    }
    std::fclose(f);
}

// A cgroup v2 limit file of this process's cgroup (memory.max,
// memory.swap.max); UINT64_MAX when there is none or it says "max".
uint64_t cgroup_limit(const char* file) {
    char line[512] = {};
    FILE* f = std::fopen("/proc/self/cgroup", "r");
    if (!f) return UINT64_MAX;
    char path[600] = {};
    while (std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "0::", 3) != 0) continue;
        line[std::strcspn(line, "\n")] = '\0';
        std::snprintf(path, sizeof(path), "/sys/fs/cgroup%s/%s", line + 3, file);
        break;
    }
    std::fclose(f);
    if (!path[0]) return UINT64_MAX;
    f = std::fopen(path, "r");
    if (!f) return UINT64_MAX;
    unsigned long long v = 0;
    const bool number = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    return number ? uint64_t(v) : UINT64_MAX;
}

uint64_t sum_saturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t left_under(rlim_t limit, uint64_t used) {
    if (limit == RLIM_INFINITY) return UINT64_MAX;
    return uint64_t(limit) > used ? uint64_t(limit) - used : 0;
}

}  // namespace

Uint8* slot_buffer_alloc(size_t size) {
    const size_t page = page_size();
    if (size == 0 || size > SIZE_MAX / 2) return nullptr;
    const size_t dataPages = round_to_pages(size);
    const size_t mapped = page + dataPages + page;
    void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    Uint8* data = static_cast<Uint8*>(block) + page;
    if (mprotect(data + dataPages, page, PROT_NONE) != 0) {
        munmap(block, mapped);
        return nullptr;
    }
    SlotHeader* h = new (header_of(data)) SlotHeader;
    h->refs.store(1, std::memory_order_relaxed);
    h->held.store(0, std::memory_order_relaxed);
    h->mapped = mapped;
    h->size = size;
    SLOT_POISON(data + size, dataPages - size);
    return data;
}

void slot_buffer_retain(Uint8* data) {
    if (data) header_of(data)->refs.fetch_add(1, std::memory_order_relaxed);
}

void slot_buffer_release(Uint8* data) {
    if (!data) return;
    SlotHeader* h = header_of(data);
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const size_t mapped = h->mapped;
    SLOT_UNPOISON(data + h->size, mapped - 2 * page_size() - h->size);
    h->~SlotHeader();
    munmap(data - page_size(), mapped);
}

bool slot_buffer_shared(const Uint8* data) {
    return data && header_of(data)->refs.load(std::memory_order_acquire) > 1;
}

void slot_spares_reset(SlotSpares& spares, size_t size) {
    for (Uint32 i = 0; i < spares.count; i++) {
        slot_buffer_release(spares.block[i]);
        spares.block[i] = nullptr;
    }
    spares.count = 0;
    spares.size = size;
    constexpr size_t kSpareBytes = size_t(256) << 20;
    const size_t byBytes = size ? kSpareBytes / size : SlotSpares::kMaxBlocks;
    size_t limit = byBytes < SlotSpares::kMaxBlocks ? byBytes : SlotSpares::kMaxBlocks;
    if (limit < SENVORA_FIFO_SLOTS) limit = SENVORA_FIFO_SLOTS;
    spares.limit = Uint32(limit);
}

Uint8* slot_refill(SlotSpares& spares, Uint8* current) {
    if (current && !slot_buffer_shared(current)) return current;
    if (spares.size == 0) return current;  // no slot memory configured
    // A spare whose holders have all let go.
    for (Uint32 i = 0; i < spares.count; i++) {
        Uint8* spare = spares.block[i];
        if (slot_buffer_shared(spare)) continue;
        if (current) {
            spares.block[i] = current;
        } else {
            spares.block[i] = spares.block[--spares.count];
            spares.block[spares.count] = nullptr;
        }
        return spare;
    }
    // Every spare is still held: a new block.
    Uint8* fresh = slot_buffer_alloc(spares.size);
    if (current) {
        if (spares.count < spares.limit)
            spares.block[spares.count++] = current;
        else
            slot_buffer_release(current);
    }
    return fresh;
}

void slot_buffers_drop(SenvoraOutData* slots, size_t n, SlotSpares& spares) {
    for (size_t i = 0; i < n; i++) {
        slot_buffer_release(slots[i].pu8ImageData);
        slots[i].pu8ImageData = nullptr;
    }
    slot_spares_reset(spares, 0);
}

Uint32 slot_memory_check(uint64_t count, uint64_t size) {
    const uint64_t page = page_size();
    uint64_t need = 0;
    if (size > UINT64_MAX / 2 ||
        __builtin_mul_overflow(count, round_to_pages(size) + 2 * page, &need))
        need = UINT64_MAX;

    uint64_t mapped = 0, data = 0;
    mapped_now(mapped, data);
    rlimit as{RLIM_INFINITY, RLIM_INFINITY}, ds{RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(RLIMIT_AS, &as);
    getrlimit(RLIMIT_DATA, &ds);
    struct sysinfo si {};
    uint64_t physical = UINT64_MAX;
    if (sysinfo(&si) == 0)
        physical = sum_saturated(uint64_t(si.totalram) * si.mem_unit, uint64_t(si.totalswap) * si.mem_unit);
    const uint64_t cgroup = sum_saturated(cgroup_limit("memory.max"), cgroup_limit("memory.swap.max"));

    struct Bound {
        uint64_t bytes;
        const char* what;
    } const bounds[] = {
        {left_under(as.rlim_cur, mapped), "the address space left under RLIMIT_AS"},
        {left_under(ds.rlim_cur, data), "the data space left under RLIMIT_DATA"},
        {physical, "physical memory plus swap"},
        {cgroup, "the memory limit of the process's cgroup"},
    };
    for (const Bound& b : bounds) {
        if (need <= b.bytes) continue;
        SENVORA_ERROR("USB_CAMERA_BUFFER_ERROR: %" PRIu64 " frame slots of %" PRIu64
                      " bytes need %" PRIu64 " MiB, more than %s (%" PRIu64
                      " MiB); configure smaller frames or give the process more memory",
                      count, size, need >> 20, b.what, b.bytes >> 20);
        return USB_CAMERA_BUFFER_ERROR;
    }
    return USB_CAMERA_NO_ERROR;
}

// Keeps the memory of a frame's data (pu8ImageData of a frame from
// Senvora_readImage or Senvora_getSingleFrame) alive and unchanged until the
// matching Senvora_releaseImageData: once retained, the library never writes
// those bytes again (the slot is refilled into other memory), across
// Senvora_del, Senvora_setCamCfg and Senvora_close. Retain before the slot
// is released (Senvora_del, Senvora_flush). Any thread.
void Senvora_retainImageData(const Uint8* data) {
    if (!data) return;
    header_of(data)->held.fetch_add(1, std::memory_order_relaxed);
    slot_buffer_retain(const_cast<Uint8*>(data));
}

// Drops a reference taken by Senvora_retainImageData. Memory its camera no
// longer holds is freed with the last reference; a block the camera keeps
// among its spares is filled again with later frames. A release with no
// retain left to match (one more than retains, while the camera still holds
// the memory) releases nothing and logs an error instead of freeing memory
// the camera uses; a release after the memory was freed cannot be caught.
// Any thread; never blocks.
void Senvora_releaseImageData(const Uint8* data) {
    if (!data) return;
    std::atomic<long>& held = header_of(data)->held;
    long n = held.load(std::memory_order_relaxed);
    do {
        if (n <= 0) {
            SENVORA_ERROR("Senvora_releaseImageData: the frame data at %p holds no retain to release (one "
                          "Senvora_releaseImageData more than Senvora_retainImageData); nothing was released",
                          static_cast<const void*>(data));
            return;
        }
    } while (!held.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
    slot_buffer_release(const_cast<Uint8*>(data));
}
