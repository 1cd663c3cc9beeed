// The plugin "senvora": registers senvorasrc and the senvora debug
// category, and routes the library's log lines into that category.
#include <gst/gst.h>

#include <cstdlib>
#include <cstring>

#include "SenvoraLib.h"
#include "plugin.h"
#include "device_provider.h"
#include "senvorasrc.h"

GST_DEBUG_CATEGORY(senvora_debug);

namespace senvora_gst {

namespace {

thread_local long long t_received_length = -1;

// The library's lines, at the matching GStreamer level; the length of a
// frame dropped for its size is remembered for the element's error message.
// Runs on whichever thread logs (the streaming thread, mostly).
void log_to_gst(SenvoraLogLevel level, const char* message, void*) {
    const char* k = std::strstr(message, "RECEIVE_LENGTH:");
    if (k) t_received_length = std::atoll(k + std::strlen("RECEIVE_LENGTH:"));
    GstDebugLevel l = GST_LEVEL_DEBUG;
    switch (level) {
    case SENVORA_LOG_ERROR: l = GST_LEVEL_ERROR; break;
    case SENVORA_LOG_WARNING: l = GST_LEVEL_WARNING; break;
    case SENVORA_LOG_INFO: l = GST_LEVEL_INFO; break;
    default: break;
    }
    GST_CAT_LEVEL_LOG(senvora_debug, l, nullptr, "libsenvora: %s", message);
}

}  // namespace

long long last_received_length() { return t_received_length; }
void forget_received_length() { t_received_length = -1; }

}  // namespace senvora_gst

// Registers the element and the device provider; installs the log handler (process-wide) and raises
// the library's level to what GST_DEBUG asks of the senvora category.
static gboolean plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(senvora_debug, "senvora", 0, "Senvora camera boards");
    Senvora_setLogHandler(senvora_gst::log_to_gst, nullptr);
    const GstDebugLevel threshold = gst_debug_category_get_threshold(senvora_debug);
    if (threshold >= GST_LEVEL_DEBUG)
        Senvora_setLogLevel(SENVORA_LOG_DEBUG);
    else if (threshold >= GST_LEVEL_INFO && Senvora_getLogLevel() < SENVORA_LOG_INFO)
        Senvora_setLogLevel(SENVORA_LOG_INFO);
    return gst_element_register(plugin, "senvorasrc", GST_RANK_NONE, GST_TYPE_SENVORA_SRC) &&
           gst_device_provider_register(plugin, "senvoradeviceprovider", GST_RANK_PRIMARY,
                                        GST_TYPE_SENVORA_DEVICE_PROVIDER);
}

#define PACKAGE "senvora"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, senvora, "Senvora USB camera boards",
                  plugin_init, SENVORA_VERSION, "Proprietary", "Senvora SDK", "https://senvora.example/sdk")
