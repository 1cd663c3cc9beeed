/* The link throughput limit of an emulated board; see link_pacing.h. The
 * rates are what bulk IN transfers reach on real hosts, not the signalling
 * rates: about 40 MB/s on a high-speed link (480 Mbit/s) and about 400 MB/s
 * on a SuperSpeed one (5 Gbit/s). */
#include "link_pacing.h"

#include <algorithm>

#include "emu_api.h"

namespace senvora_emu {

uint64_t link_bytes_per_second(uint32_t link)
{
    switch (link) {
    case SENVORA_EMU_LINK_USB2: return 40000000ull;
    case SENVORA_EMU_LINK_USB3: return 400000000ull;
    default: return 0;
    }
}

/* Free once every byte carried so far is through, but for the slack; see
 * the header. */
bool LinkPacer::ready(int64_t now_ns, int64_t* wake_ns) const
{
    if (rate_ == 0 || now_ns >= free_ns_ - kLinkSlackNs)
        return true;
    *wake_ns = free_ns_ - kLinkSlackNs;
    return false;
}

/* The bytes occupy the link from now (or from when it is free) for
 * bytes / rate seconds. */
void LinkPacer::carried(int64_t now_ns, size_t bytes)
{
    if (rate_ == 0 || bytes == 0)
        return;
    const int64_t start = std::max(free_ns_, now_ns);
    free_ns_ = start + int64_t(uint64_t(bytes) * 1000000000ull / rate_);
}

}  // namespace senvora_emu
