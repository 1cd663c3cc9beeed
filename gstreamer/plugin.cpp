// The plugin "senvora": registers senvorasrc, the device provider and the
// senvora debug category, and routes the library's log lines into that
// category, passing them on to a handler the application installed before.
#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "SenvoraLib.h"
#include "plugin.h"
#include "device_provider.h"
#include "senvorasrc.h"

GST_DEBUG_CATEGORY(senvora_debug);

namespace senvora_gst {

namespace {

thread_local long long t_received_length = -1;
thread_local std::string t_last_error;

// The handler installed before the plugin loaded (null: none), set once in
// plugin_init before ours is installed, read by log_to_gst on any thread.
SenvoraLogHandler g_previous = nullptr;
void* g_previous_user = nullptr;

// The library's lines, at the matching GStreamer level, and to the handler
// the application had installed; the length of a frame dropped for its
// size and the last error line are remembered for the element's error
// messages. Runs on whichever thread logs (the streaming thread, mostly).
void log_to_gst(SenvoraLogLevel level, const char* message, void*) {
    if (g_previous) g_previous(level, message, g_previous_user);
    const char* k = std::strstr(message, "RECEIVE_LENGTH:");
    if (k) t_received_length = std::atoll(k + std::strlen("RECEIVE_LENGTH:"));
    if (level == SENVORA_LOG_ERROR) t_last_error = message;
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
std::string last_error_line() { return t_last_error; }
void forget_error_line() { t_last_error.clear(); }

}  // namespace senvora_gst

// Registers the element and the device provider; installs the log handler
// (process-wide, passing lines on to one installed before) and raises
// the library's level to what GST_DEBUG asks of the senvora category.
static gboolean plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(senvora_debug, "senvora", 0, "Senvora camera boards");
    SenvoraLogHandler before = nullptr;
    void* before_user = nullptr;
    Senvora_getLogHandler(&before, &before_user);
    if (before != senvora_gst::log_to_gst) {
        senvora_gst::g_previous = before;
        senvora_gst::g_previous_user = before_user;
        Senvora_setLogHandler(senvora_gst::log_to_gst, nullptr);
    }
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
