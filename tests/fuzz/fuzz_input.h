// Reads typed values from a fuzz input, front to back. Past the end every
// read yields 0 (and bytes() a short or empty run), so a harness never needs
// to check the remaining length before it asks.
#ifndef SENVORA_FUZZ_INPUT_H
#define SENVORA_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Aborts with a message (a finding for the fuzzer) when cond is false.
#define FUZZ_CHECK(cond, ...)                                               \
    do {                                                                    \
        if (!(cond)) {                                                      \
            std::fprintf(stderr, "check failed: %s: ", #cond);              \
            std::fprintf(stderr, __VA_ARGS__);                              \
            std::fprintf(stderr, "\n");                                     \
            std::abort();                                                   \
        }                                                                   \
    } while (0)

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

    size_t left() const { return n_; }
    bool empty() const { return n_ == 0; }

    uint8_t u8() {
        if (!n_) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
    uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }
    uint64_t u64() { return uint64_t(u32()) << 32 | u32(); }
    bool bit() { return u8() & 1; }

    // Up to want bytes in place; count receives how many there were.
    const uint8_t* bytes(size_t want, size_t& count) {
        count = want < n_ ? want : n_;
        const uint8_t* r = p_;
        p_ += count;
        n_ -= count;
        return r;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

}  // namespace fuzz

#endif
