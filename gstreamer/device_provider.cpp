// senvoradeviceprovider and its devices.
//
// A device is one plug-in of a board (its bus number and address): its
// serial, USB type, index and whether it can be opened now ("available",
// "busy": another program or pipeline holds it, "no-permission"), and a
// senvorasrc for it (serial=... when the serial could be read, else
// index=...).
//
// Watching. While started, a thread of the provider's own looks for
// changes: woken at once by libusb hot-plug events where the platform has
// them, and in any case every kPollMs, when it lists the boards' places on
// the bus (on a fresh libusb context, opening nothing) and, only when that
// list changed and then stayed so for kSettleMs, probes them fully and
// posts the devices added and removed.
// The thread, its libusb context and the device map belong to the
// provider; start and stop run on the application's thread.
#include "device_provider.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_access.h"
#include "caps_map.h"
#include "plugin.h"

#define GST_CAT_DEFAULT senvora_debug

namespace {

using senvora_gst::BoardEntry;
using senvora_gst::place_of;

constexpr int kPollMs = 1000;
// How long the boards' places must stay as they are before the boards are
// opened for their serial and state: a board just plugged in gets its
// node's permissions (udev rules) a moment after it appears.
constexpr int kSettleMs = 300;

}  // namespace

// ------------------------------------------------------------ the device

struct _GstSenvoraDevice {
    GstDevice parent;
    gchar* serial;  // null when it could not be read
    gint index;
};

G_DEFINE_TYPE(GstSenvoraDevice, gst_senvora_device, GST_TYPE_DEVICE)

namespace {

// A senvorasrc for the device's board.
GstElement* device_create_element(GstDevice* device, const gchar* name) {
    GstSenvoraDevice* d = GST_SENVORA_DEVICE(device);
    GstElement* e = gst_element_factory_make("senvorasrc", name);
    if (!e) return nullptr;
    if (d->serial)
        g_object_set(e, "serial", d->serial, nullptr);
    else
        g_object_set(e, "index", d->index, nullptr);
    return e;
}

void device_finalize(GObject* object) {
    g_free(GST_SENVORA_DEVICE(object)->serial);
    G_OBJECT_CLASS(gst_senvora_device_parent_class)->finalize(object);
}

// A new (floating) device for board e.
GstDevice* make_device(const BoardEntry& e) {
    const char* type = e.usb3 ? "USB 3" : "USB 2";
    std::string name = "Senvora board " + (e.serial.empty() ? "#" + std::to_string(e.index) : e.serial) + " (" +
                       type + ")";
    if (e.state == senvora_gst::BoardState::Busy) name += ", in use";
    if (e.state == senvora_gst::BoardState::NoPermission) name += ", no permission";
    senvora_gst::CapsConstraints any;
    GstCaps* caps = gst_caps_simplify(senvora_gst::caps_for_constraints(any));
    GstStructure* props = gst_structure_new("senvora-board", "device.api", G_TYPE_STRING, "senvora",
                                            "senvora.index", G_TYPE_INT, e.index,
                                            "senvora.usb-type", G_TYPE_STRING, type,
                                            "senvora.state", G_TYPE_STRING, senvora_gst::board_state_name(e.state),
                                            "device.bus-path", G_TYPE_STRING, place_of(e).c_str(), nullptr);
    if (!e.serial.empty()) gst_structure_set(props, "device.serial", G_TYPE_STRING, e.serial.c_str(), nullptr);
    GstSenvoraDevice* d = GST_SENVORA_DEVICE(g_object_new(GST_TYPE_SENVORA_DEVICE, "display-name", name.c_str(),
                                                          "device-class", "Video/Source", "caps", caps,
                                                          "properties", props, nullptr));
    d->serial = e.serial.empty() ? nullptr : g_strdup(e.serial.c_str());
    d->index = e.index;
    gst_caps_unref(caps);
    gst_structure_free(props);
    return GST_DEVICE(d);
}

}  // namespace

static void gst_senvora_device_init(GstSenvoraDevice*) {}

static void gst_senvora_device_class_init(GstSenvoraDeviceClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = device_create_element;
    G_OBJECT_CLASS(klass)->finalize = device_finalize;
}

// ------------------------------------------------------------ the provider

namespace {

struct Watch {
    std::thread thread;
    std::mutex mutex;  // stop and wake, with cv
    std::condition_variable cv;
    bool stop = false;
    bool woken = false;
    libusb_context* ctx = nullptr;  // hot-plug events, when the platform has them
    std::vector<libusb_hotplug_callback_handle> hotplug;
    std::atomic<bool> event{false};
    // Watching thread only (and start/stop around it).
    std::map<std::string, GstDevice*> devices;  // by place, one reference each
    std::vector<std::string> places;
};

}  // namespace

struct _GstSenvoraDeviceProvider {
    GstDeviceProvider parent;
    Watch* watch;
};

G_DEFINE_TYPE(GstSenvoraDeviceProvider, gst_senvora_device_provider, GST_TYPE_DEVICE_PROVIDER)

namespace {

// The boards now, as new floating devices. Any thread.
GList* provider_probe(GstDeviceProvider*) {
    GList* out = nullptr;
    for (const BoardEntry& e : senvora_gst::list_boards(true)) out = g_list_append(out, make_device(e));
    return out;
}

// Probes the boards and posts the differences from w.devices: a device
// whose board left or changed is removed, a new one added. Watching thread
// (or start, before it runs).
void update(GstDeviceProvider* provider, Watch& w) {
    std::map<std::string, GstDevice*> now;
    std::vector<GstDevice*> added;
    for (const BoardEntry& e : senvora_gst::list_boards(true)) {
        GstDevice* fresh = GST_DEVICE(gst_object_ref_sink(make_device(e)));
        const std::string place = place_of(e);
        auto old = w.devices.find(place);
        if (old != w.devices.end()) {
            GstStructure* a = gst_device_get_properties(old->second);
            GstStructure* b = gst_device_get_properties(fresh);
            const bool same = gst_structure_is_equal(a, b);
            gst_structure_free(a);
            gst_structure_free(b);
            if (same) {
                gst_object_unref(fresh);
                now[place] = old->second;
                w.devices.erase(old);
                continue;
            }
        }
        now[place] = fresh;
        added.push_back(fresh);
    }
    for (auto& gone : w.devices) {
        gst_device_provider_device_remove(provider, gone.second);
        gst_object_unref(gone.second);
    }
    w.devices.swap(now);
    // The provider takes a reference of its own (the device is no longer
    // floating); the map keeps this one.
    for (GstDevice* d : added) gst_device_provider_device_add(provider, d);
}

int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* data) {
    Watch& w = *static_cast<Watch*>(data);
    w.event = true;
    return 0;  // stay registered
}

// The places of the boards now (opens nothing).
std::vector<std::string> places_now() {
    std::vector<std::string> out;
    for (const BoardEntry& e : senvora_gst::list_boards(false)) out.push_back(place_of(e));
    return out;
}

void watch_loop(GstDeviceProvider* provider, Watch& w) {
    auto next_poll = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
    for (;;) {
        if (w.ctx) {
            timeval tv{0, 200 * 1000};
            libusb_handle_events_timeout_completed(w.ctx, &tv, nullptr);
        } else {
            std::unique_lock<std::mutex> lock(w.mutex);
            w.cv.wait_until(lock, next_poll, [&] { return w.stop || w.woken; });
            w.woken = false;
        }
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            if (w.stop) return;
        }
        const bool due = std::chrono::steady_clock::now() >= next_poll;
        if (!w.event.exchange(false) && !due) continue;
        if (due) next_poll = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
        std::vector<std::string> places = places_now();
        if (places == w.places) continue;
        {
            std::unique_lock<std::mutex> lock(w.mutex);
            if (w.cv.wait_for(lock, std::chrono::milliseconds(kSettleMs), [&] { return w.stop; })) return;
        }
        if (places_now() != places) continue;  // still changing: looked at again next time
        GST_DEBUG_OBJECT(provider, "the boards on the bus changed: %zu now", places.size());
        w.places = places;
        update(provider, w);
    }
}

gboolean provider_start(GstDeviceProvider* provider) {
    Watch*& slot = GST_SENVORA_DEVICE_PROVIDER(provider)->watch;
    if (slot) return TRUE;
    Watch* w = new Watch();
    w->places = places_now();
    update(provider, *w);
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) && libusb_init(&w->ctx) == 0) {
        libusb_hotplug_callback_handle h;
        if (libusb_hotplug_register_callback(w->ctx,
                                             libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                                             libusb_hotplug_flag(0), LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, w,
                                             &h) == LIBUSB_SUCCESS) {
            w->hotplug.push_back(h);
        } else {
            libusb_exit(w->ctx);
            w->ctx = nullptr;
        }
    }
    GST_INFO_OBJECT(provider, "watching the boards (%s)", w->ctx ? "hot-plug events and polling" : "polling");
    w->thread = std::thread(watch_loop, provider, std::ref(*w));
    slot = w;
    return TRUE;
}

void provider_stop(GstDeviceProvider* provider) {
    Watch*& slot = GST_SENVORA_DEVICE_PROVIDER(provider)->watch;
    Watch* w = slot;
    if (!w) return;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->stop = true;
        w->woken = true;
    }
    w->cv.notify_all();
    if (w->ctx) libusb_interrupt_event_handler(w->ctx);
    w->thread.join();
    for (libusb_hotplug_callback_handle h : w->hotplug) libusb_hotplug_deregister_callback(w->ctx, h);
    if (w->ctx) libusb_exit(w->ctx);
    for (auto& d : w->devices) {
        gst_device_provider_device_remove(provider, d.second);
        gst_object_unref(d.second);
    }
    delete w;
    slot = nullptr;
}

}  // namespace

static void gst_senvora_device_provider_init(GstSenvoraDeviceProvider* p) { p->watch = nullptr; }

static void gst_senvora_device_provider_class_init(GstSenvoraDeviceProviderClass* klass) {
    GstDeviceProviderClass* dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->probe = provider_probe;
    dp->start = provider_start;
    dp->stop = provider_stop;
    gst_device_provider_class_set_static_metadata(dp, "Senvora board provider", "Source/Video",
                                                  "Lists the attached Senvora camera boards", "Senvora SDK");
}
