// Where lost frames fall among the delivered ones; see loss_account.h.
#include "loss_account.h"

namespace senvora_gst {

// Forgets everything; the next frame gets offset 0.
void LossAccount::reset() { *this = LossAccount{}; }

// The library counts afresh: what it counted before is no longer compared.
void LossAccount::restart() {
    lost_before_.clear();
    seen_delivered_ = seen_lost_ = 0;
}

// Queues each frame delivered since the last step with the losses before it.
void LossAccount::step(uint64_t delivered, uint64_t lost) {
    if (delivered < seen_delivered_ || lost < seen_lost_) seen_delivered_ = seen_lost_ = 0;
    pending_lost_ += lost - seen_lost_;
    for (uint64_t i = seen_delivered_; i < delivered; i++) {
        lost_before_.push_back(pending_lost_);
        pending_lost_ = 0;
    }
    seen_delivered_ = delivered;
    seen_lost_ = lost;
}

// The losses before the frame at the head of the queue (all the pending
// ones when the counters have not shown that frame yet).
uint64_t LossAccount::take_lost() {
    if (lost_before_.empty()) {
        const uint64_t n = pending_lost_;
        pending_lost_ = 0;
        return n;
    }
    const uint64_t n = lost_before_.front();
    lost_before_.pop_front();
    return n;
}

// Gives the head frame the offset after the frames lost before it.
LossAccount::Placed LossAccount::place_frame() {
    const uint64_t lost = take_lost();
    const Placed p{next_offset_ + lost, lost};
    next_offset_ = p.offset + 1;
    return p;
}

// Moves the head frame's losses (and itself, when it counts as lost) onto
// the frame after it.
void LossAccount::skip_frame(bool lost_itself) {
    const uint64_t carried = take_lost() + (lost_itself ? 1 : 0) + pending_lost_;
    pending_lost_ = 0;
    if (lost_before_.empty())
        pending_lost_ = carried;
    else
        lost_before_.front() += carried;
}

// The queued frames are gone: they and their losses go before the next one.
void LossAccount::flush(uint64_t stale) {
    for (uint64_t n : lost_before_) pending_lost_ += n;
    lost_before_.clear();
    pending_lost_ += stale;
}

// One frame was delivered by a single-frame call: it carries every loss.
void LossAccount::single_frame() {
    uint64_t all = pending_lost_;
    for (uint64_t n : lost_before_) all += n;
    lost_before_.assign(1, all);
    pending_lost_ = 0;
}

}  // namespace senvora_gst
