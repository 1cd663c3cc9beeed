/* A board's USB link as a limit on its throughput: the bytes a board puts on
 * the link take their time there, at the rate a real link of the kind
 * carries bulk data, and the next transfer starts only once the link has
 * carried the last one.
 *
 * Pure code: no USB, no threads, no locks; the board that owns the pacer
 * serialises every call. */
#ifndef SENVORA_EMU_LINK_PACING_H
#define SENVORA_EMU_LINK_PACING_H

#include <cstddef>
#include <cstdint>

namespace senvora_emu {

/* Bulk throughput in bytes per second of a SENVORA_EMU_LINK_* kind; 0 for
 * SENVORA_EMU_LINK_NONE (no limit) and unknown kinds. */
uint64_t link_bytes_per_second(uint32_t link);

/* How far ahead of the link a transfer may be filled: the bytes sent stay
 * within rate x elapsed time + rate x kLinkSlackNs + one transfer. */
constexpr int64_t kLinkSlackNs = 500000;

class LinkPacer {
public:
    /* rate 0: no limit. */
    explicit LinkPacer(uint64_t bytes_per_second = 0) : rate_(bytes_per_second) {}

    /* Whether the next transfer may be filled at now_ns: the link is free,
     * or will be within kLinkSlackNs (so that the controller's wake-up
     * latency does not idle the link); when not, *wake_ns is set to when
     * it may. Always true without a limit. */
    bool ready(int64_t now_ns, int64_t* wake_ns) const;
    /* bytes went onto the link at now_ns (or once it was free, if later). */
    void carried(int64_t now_ns, size_t bytes);
    uint64_t rate() const { return rate_; }

private:
    uint64_t rate_;
    int64_t free_ns_ = 0; /* when the link has carried every byte given so far */
};

}  // namespace senvora_emu

#endif
