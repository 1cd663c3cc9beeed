/* senvorasrc: a live source of frames from one Senvora camera board. */
#ifndef SENVORA_GST_SENVORASRC_H
#define SENVORA_GST_SENVORASRC_H

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_SENVORA_SRC (gst_senvora_src_get_type())
G_DECLARE_FINAL_TYPE(GstSenvoraSrc, gst_senvora_src, GST, SENVORA_SRC, GstPushSrc)

G_END_DECLS

#endif
