/* The plugin's shared pieces: the senvora debug category. */
#ifndef SENVORA_GST_PLUGIN_H
#define SENVORA_GST_PLUGIN_H

#include <gst/gst.h>

#include <string>

GST_DEBUG_CATEGORY_EXTERN(senvora_debug);

namespace senvora_gst {

/* The frame length of the last "RECEIVE_LENGTH:N" line the library logged
 * on this thread (frames it dropped for their length), or -1. */
long long last_received_length();
void forget_received_length();

/* The last error line the library logged on this thread (a control
 * script's error, for one), or "". */
std::string last_error_line();
void forget_error_line();

}  // namespace senvora_gst

#endif
