// The declared and the measured frame rate; see frame_rate.h. Used by the
// streaming thread only (the statistics read a copy of measured()).
#include "frame_rate.h"

namespace senvora_gst {

// See frame_rate.h.
void FrameRate::declare(gint num, gint den) {
    num_ = num > 0 && den > 0 ? num : 0;
    den_ = num > 0 && den > 0 ? den : 1;
    count_ = next_ = 0;
    based_ = false;
}

// See frame_rate.h.
GstClockTime FrameRate::interval() const {
    if (!fixed()) return GST_CLOCK_TIME_NONE;
    return gst_util_uint64_scale_int(GST_SECOND, den_, num_);
}

// See frame_rate.h.
void FrameRate::note(guint64 offset, GstClockTime time) {
    offsets_[next_] = offset;
    times_[next_] = time;
    next_ = (next_ + 1) % kWindow;
    if (count_ < kWindow) count_++;
}

// See frame_rate.h.
double FrameRate::measured() const {
    if (count_ < 2) return 0;
    const int last = (next_ + kWindow - 1) % kWindow;
    const int first = count_ < kWindow ? 0 : next_;
    if (times_[last] <= times_[first] || offsets_[last] <= offsets_[first]) return 0;
    return double(offsets_[last] - offsets_[first]) * double(GST_SECOND) / double(times_[last] - times_[first]);
}

// See frame_rate.h.
GstClockTime FrameRate::regular(guint64 offset, GstClockTime pts) {
    if (!fixed() || !GST_CLOCK_TIME_IS_VALID(pts)) return pts;
    if (!based_ || offset < base_offset_) {
        based_ = true;
        base_offset_ = offset;
        base_pts_ = pts;
        return pts;
    }
    return base_pts_ + gst_util_uint64_scale(offset - base_offset_, GST_SECOND * guint64(den_), guint64(num_));
}

}  // namespace senvora_gst
