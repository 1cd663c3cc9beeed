/* The stream's frame rate: the one declared (the framerate property, or a
 * fixed rate downstream caps asked for), the buffers' duration and, when
 * asked, their regular time stamps at that rate; and the rate measured from
 * the frames as they come. A board's actual rate is whatever its sensor
 * registers make it: a declared rate does not pace the board. */
#ifndef SENVORA_GST_FRAME_RATE_H
#define SENVORA_GST_FRAME_RATE_H

#include <gst/gst.h>

namespace senvora_gst {

class FrameRate {
public:
    /* Declares the rate num/den; 0/1 (or any num <= 0) for variable. Forgets
     * the measurement and the regular stamps' base. */
    void declare(gint num, gint den);
    bool fixed() const { return num_ > 0 && den_ > 0; }
    gint num() const { return num_; }
    gint den() const { return den_; }
    /* One frame interval at the declared rate; NONE when variable. */
    GstClockTime interval() const;
    /* Notes a frame: its offset (the board's frame count, lost frames
     * included) and its time in nanoseconds on any steady time base. */
    void note(guint64 offset, GstClockTime time);
    /* Frames per second over the last frames noted (the board's frames,
     * lost ones included); 0 before two frames. */
    double measured() const;
    /* The regular time stamp of the frame at offset whose measured stamp is
     * pts: the first frame after a rebase keeps its own stamp and each later
     * one lies offset differences times the interval after it. pts when the
     * rate is variable. */
    GstClockTime regular(guint64 offset, GstClockTime pts);
    /* Starts the regular stamps afresh at the next frame (after a pause, a
     * reconfiguration). */
    void rebase() { based_ = false; }

private:
    static constexpr int kWindow = 32;
    gint num_ = 0, den_ = 1;
    guint64 offsets_[kWindow] = {};
    GstClockTime times_[kWindow] = {};
    int count_ = 0;  // frames noted, up to kWindow
    int next_ = 0;   // where the next one goes
    bool based_ = false;
    guint64 base_offset_ = 0;
    GstClockTime base_pts_ = 0;
};

}  // namespace senvora_gst

#endif
