// senvoradeviceprovider on emulated boards: every attached board listed
// with its serial, USB type and state (free, held by another handle, not
// permitted), a device's element streams from its board, and a started
// provider posts a board plugged in and one unplugged. And the plugin's log
// routing: a library log handler the application installed before the
// plugin loaded keeps getting the lines, which reach the senvora debug
// category too.
//
// The plugin comes from GST_PLUGIN_PATH (a folder holding only it) with a
// fresh registry per run (GST_REGISTRY, deleted before gst_init).
#include <gtest/gtest.h>
#include <gst/gst.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SenvoraLib.h"
#include "senvora_emu.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kSlow = 10;
#else
constexpr int kSlow = 1;
#endif

std::string prop(GstDevice* d, const char* name) {
    GstStructure* s = gst_device_get_properties(d);
    const gchar* v = s ? gst_structure_get_string(s, name) : nullptr;
    std::string out = v ? v : "";
    if (s) gst_structure_free(s);
    return out;
}

int index_of(GstDevice* d) {
    GstStructure* s = gst_device_get_properties(d);
    gint i = -1;
    if (s) gst_structure_get_int(s, "senvora.index", &i);
    if (s) gst_structure_free(s);
    return i;
}

std::string name_of(GstDevice* d) {
    gchar* n = gst_device_get_display_name(d);
    std::string out = n ? n : "";
    g_free(n);
    return out;
}

senvora_emu_board* add_board(senvora_emu* emu, const char* preset, const char* serial) {
    senvora_emu_board_config c;
    senvora_emu_board_config_init(&c, preset);
    c.width = 320;
    c.height = 240;
    std::memset(c.serial, 0, sizeof c.serial);
    std::memcpy(c.serial, serial, std::strlen(serial));
    return senvora_emu_add_board(emu, &c);
}

// The next device message of type t on the provider's bus whose device
// has the serial, within the limit; null without one.
GstDevice* wait_for(GstBus* bus, GstMessageType t, const std::string& serial) {
    const gint64 end = g_get_monotonic_time() + 20 * kSlow * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, t);
        if (!m) continue;
        GstDevice* d = nullptr;
        if (t == GST_MESSAGE_DEVICE_ADDED) gst_message_parse_device_added(m, &d);
        else gst_message_parse_device_removed(m, &d);
        gst_message_unref(m);
        if (d && prop(d, "device.serial") == serial) return d;
        if (d) gst_object_unref(d);
    }
    return nullptr;
}

TEST(DeviceProvider, ListsEveryBoardWithItsStateAndFollowsPlugAndUnplug) {
    senvora_emu* emu = senvora_emu_new();
    ASSERT_NE(emu, nullptr);
    senvora_emu_board* free_board = add_board(emu, "usb2", "FREE-1");
    ASSERT_NE(free_board, nullptr);
    ASSERT_NE(add_board(emu, "usb3", "HELD-2"), nullptr);
    senvora_emu_board* locked = add_board(emu, "usb2", "LOCKED-3");
    ASSERT_NE(locked, nullptr);
    ASSERT_EQ(senvora_emu_board_set_access(locked, 0), 0);
    SenvoraCfg cfg{};
    cfg.u32Width = 320;
    cfg.u32Height = 240;
    cfg.u8PixelBytes = 1;
    SenvoraHandle other = nullptr;
    ASSERT_EQ(Senvora_open(other, &cfg, 1), 0u);

    GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("senvoradeviceprovider");
    ASSERT_NE(provider, nullptr);
    GList* devices = gst_device_provider_get_devices(provider);
    ASSERT_EQ(g_list_length(devices), 3u);
    struct Want {
        const char* type;
        const char* state;
        const char* serial;  // "" when unreadable
        const char* in_name;
    } const want[] = {
        {"USB 2", "available", "FREE-1", "Senvora board FREE-1 (USB 2)"},
        {"USB 3", "busy", nullptr, ", in use"},
        {"USB 2", "no-permission", "", "Senvora board #2 (USB 2), no permission"},
    };
    GstDevice* first = nullptr;
    for (GList* l = devices; l; l = l->next) {
        GstDevice* d = GST_DEVICE(l->data);
        const int i = index_of(d);
        ASSERT_GE(i, 0);
        ASSERT_LT(i, 3);
        SCOPED_TRACE(name_of(d));
        EXPECT_TRUE(gst_device_has_classes(d, "Video/Source"));
        EXPECT_EQ(prop(d, "senvora.usb-type"), want[i].type);
        EXPECT_EQ(prop(d, "senvora.state"), want[i].state);
        if (want[i].serial) {
            EXPECT_EQ(prop(d, "device.serial"), want[i].serial);
        }
        EXPECT_NE(name_of(d).find(want[i].in_name), std::string::npos);
        if (i == 0) first = d;
    }
    Senvora_close(other);

    // The free board's ready-made element streams from it.
    ASSERT_NE(first, nullptr);
    GstElement* src = gst_device_create_element(first, "src");
    ASSERT_NE(src, nullptr);
    gchar* serial = nullptr;
    g_object_get(src, "serial", &serial, nullptr);
    EXPECT_STREQ(serial, "FREE-1");
    g_free(serial);
    g_object_set(src, "num-buffers", 3, "width", 320, "height", 240, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    ASSERT_TRUE(gst_element_link(src, sink));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* pbus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(pbus, 20 * kSlow * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(pbus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    g_list_free_full(devices, gst_object_unref);

    // Started, the provider posts a board plugged in and one unplugged.
    GstBus* bus = gst_device_provider_get_bus(provider);
    ASSERT_TRUE(gst_device_provider_start(provider));
    ASSERT_NE(add_board(emu, "usb3", "PLUGGED-4"), nullptr);
    GstDevice* plugged = wait_for(bus, GST_MESSAGE_DEVICE_ADDED, "PLUGGED-4");
    ASSERT_NE(plugged, nullptr) << "no device-added for the board plugged in";
    EXPECT_EQ(prop(plugged, "senvora.usb-type"), "USB 3");
    EXPECT_EQ(index_of(plugged), 3);
    gst_object_unref(plugged);
    ASSERT_EQ(senvora_emu_board_unplug(free_board), 0);
    GstDevice* gone = wait_for(bus, GST_MESSAGE_DEVICE_REMOVED, "FREE-1");
    EXPECT_NE(gone, nullptr) << "no device-removed for the board unplugged";
    if (gone) gst_object_unref(gone);
    gst_device_provider_stop(provider);
    gst_object_unref(bus);
    gst_object_unref(provider);
    senvora_emu_free(emu);
}

// Lines may come from any thread (the provider's, GStreamer's).
std::mutex g_lines_mutex;
std::vector<std::string> g_app_lines;     // the application's handler's
std::vector<std::string> g_gst_lines;     // the senvora category's

void app_handler(SenvoraLogLevel, const char* message, void*) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_app_lines.push_back(message);
}

void gst_lines(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
               GstDebugMessage* message, gpointer) {
    if (std::strcmp(gst_debug_category_get_name(category), "senvora") != 0) return;
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_gst_lines.push_back(gst_debug_message_get(message));
}

bool has_line(const std::vector<std::string>& lines, const char* part) {
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

TEST(PluginLog, AnApplicationsHandlerKeepsTheLinesAndGStreamerGetsThemToo) {
    ASSERT_NE(gst_plugin_load_by_name("senvora"), nullptr);
    gst_debug_set_threshold_for_name("senvora", GST_LEVEL_ERROR);
    gst_debug_add_log_function(gst_lines, nullptr, nullptr);
    // A declaration script the library refuses: it logs why, at error level.
    EXPECT_LT(Senvora_describeControls("controls = { { func = 42 } }", nullptr, 0), 0);
    gst_debug_remove_log_function(gst_lines);
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    ASSERT_FALSE(g_app_lines.empty()) << "the application's handler got nothing";
    const std::string line = g_app_lines.back();
    EXPECT_TRUE(has_line(g_gst_lines, line.c_str())) << "not in the senvora category: " << line;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* reg = g_getenv("GST_REGISTRY")) g_unlink(reg);
    // Installed before GStreamer (and the plugin) load.
    Senvora_setLogHandler(app_handler, nullptr);
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int r = RUN_ALL_TESTS();
    gst_deinit();
    return r;
}
