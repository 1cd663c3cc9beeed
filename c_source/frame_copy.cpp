// Copies of image bytes into frame slots: memcpy, or streaming stores for
// frame streams too large to stay in the caches. A streaming store writes a
// whole cache line to memory without reading it first, so a copy into a slot
// that is not cached moves two bytes over the memory bus per image byte
// instead of three, and does not evict the reader's data on the way.
#include "frame_copy.h"

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "GjUsbCameraLib.h"

namespace {

// Last-level cache size assumed when the system does not tell.
constexpr size_t kDefaultCacheBytes = size_t(8) << 20;

// First word of a small sysfs file into out (size n), or false.
bool read_word(const char* dir, const char* file, char* out, size_t n) {
    char path[128];
    std::snprintf(path, sizeof path, "%s/%s", dir, file);
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char fmt[16];
    std::snprintf(fmt, sizeof fmt, "%%%zus", n - 1);
    const bool ok = std::fscanf(f, fmt, out) == 1;
    std::fclose(f);
    return ok;
}

// Size of the largest data cache of CPU 0 as the kernel describes it, or 0.
// (glibc's sysconf may report a whole package's L3 under virtualisation,
// several times what one core's complex shares.)
size_t sysfs_cache_bytes() {
    size_t best = 0;
    long bestLevel = 0;
    for (int i = 0; i < 10; ++i) {
        char dir[64], level[16], type[32], size[32];
        std::snprintf(dir, sizeof dir, "/sys/devices/system/cpu/cpu0/cache/index%d", i);
        if (!read_word(dir, "level", level, sizeof level) || !read_word(dir, "type", type, sizeof type) ||
            !read_word(dir, "size", size, sizeof size) || std::strcmp(type, "Instruction") == 0)
            continue;
        char* end = nullptr;
        unsigned long long v = std::strtoull(size, &end, 10);
        if (*end == 'K' || *end == 'k') v <<= 10;
        else if (*end == 'M' || *end == 'm') v <<= 20;
        const long lv = std::strtol(level, nullptr, 10);
        if (lv > bestLevel && v) {
            bestLevel = lv;
            best = size_t(v);
        }
    }
    return best;
}

size_t last_level_cache_bytes() {
    static const size_t bytes = [] {
        if (size_t b = sysfs_cache_bytes()) return b;
        long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
        if (l3 > 0) return size_t(l3);
        long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
        return l2 > 0 ? size_t(l2) : kDefaultCacheBytes;
    }();
    return bytes;
}

}  // namespace

bool frame_copy_streaming_pays(size_t slotBytes, format_mode fmt) {
    return fmt != FORMAT_MODE_JPG && slotBytes > last_level_cache_bytes() / 2 / SENVORA_FIFO_SLOTS;
}

// Out of line: profiles and instruction counts show the copy apart from its
// callers.
void frame_copy_streaming(Uint8* dst, const Uint8* src, size_t n) {
#if defined(__SSE2__)
    if (n < kFrameCopyStreamingMin) {
        std::memcpy(dst, src, n);
        return;
    }
    // Head up to the next 64-byte boundary of dst, so that every streaming
    // store fills whole cache lines.
    const size_t head = (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63;
    std::memcpy(dst, src, head);
    dst += head;
    src += head;
    n -= head;
    for (; n >= 64; n -= 64, dst += 64, src += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
    }
    // Streaming stores are not ordered with later ordinary ones.
    _mm_sfence();
#endif
    std::memcpy(dst, src, n);
}
