// senvorasrc's streaming: the create of the streaming thread (capture,
// losses, buffers wrapping the library's frames, their time stamps) and the
// statistics it reports.
#ifndef SENVORA_GST_SRC_STREAM_H
#define SENVORA_GST_SRC_STREAM_H

#include <gst/base/gstpushsrc.h>

#include "src_state.h"

namespace senvora_gst {

// The next buffer of the stream. Streaming thread.
GstFlowReturn src_create(GstPushSrc* push, GstBuffer** out);
// The senvora-stats structure of the counters s, the buffers pushed and the
// measured rate.
GstStructure* stats_structure(const SenvoraStreamStats& s, guint64 pushed, double measured_rate);
// The library's counters of the open camera h; zeros when it gives none.
SenvoraStreamStats read_stats(SenvoraHandle h);

}  // namespace senvora_gst

#endif
