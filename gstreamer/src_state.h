// What one senvorasrc owns besides its GObject parts: its settings (the
// properties) and the state of its board and stream, shared by the units
// of the element (senvorasrc.cpp the GstBaseSrc life cycle, src_properties.cpp
// the properties and signals, board_prepare.cpp the opening and preparation
// of the board, src_stream.cpp the streaming).
#ifndef SENVORA_GST_SRC_STATE_H
#define SENVORA_GST_SRC_STATE_H

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SenvoraLib.h"
#include "caps_map.h"
#include "frame_rate.h"
#include "loss_account.h"
#include "senvorasrc.h"

namespace senvora_gst {

// Colour filter orders, in the order of the bayer-pattern property's values.
extern const char* const kBayerNames[4];

// The configuration nothing asked otherwise of: the capture tool's, the
// viewer's and the language layers' (size, format, pixel bytes, the
// sensor's I2C address and register widths).
const SenvoraCfg& defaults();
// The bayer-pattern value of the shared default colour filter order.
int default_bayer();
// A status as "its text (0xNNNN)".
std::string status_name(Uint32 status);

// An owned GstStructure (or none) that copies as a value.
class OwnedStructure {
public:
    OwnedStructure() = default;
    explicit OwnedStructure(GstStructure* s) : s_(s) {}
    OwnedStructure(const OwnedStructure& o) : s_(o.s_ ? gst_structure_copy(o.s_) : nullptr) {}
    OwnedStructure& operator=(const OwnedStructure& o) {
        if (this != &o) reset(o.s_ ? gst_structure_copy(o.s_) : nullptr);
        return *this;
    }
    ~OwnedStructure() { reset(nullptr); }
    void reset(GstStructure* s) {
        if (s_) gst_structure_free(s_);
        s_ = s;
    }
    GstStructure* get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    GstStructure* s_ = nullptr;
};

// The properties. A value: each user copies what it reads under the
// settings lock.
struct Settings {
    std::string serial;
    int index = 0;
    guint width = 0;
    guint height = 0;
    int format = -1;  // a format_mode, -1: negotiated
    guint pixel_bytes = 0;
    guint pixel_bits = 0;
    guint i2c_address = defaults().u32I2cAddr;
    int i2c_mode = defaults().emI2cMode;
    guint transfer_level = 0;
    int bayer = default_bayer();
    std::string register_list;
    std::string controls;
    OwnedStructure control_values;
    guint64 control_serial = 0;  // counts changes of control_values
    bool trigger_mode = false;
    guint timeout_ms = 0;
    guint stats_interval_ms = 1000;
    gint rate_num = 0;  // 0: variable, or what downstream asks
    gint rate_den = 1;
    bool rate_timestamps = false;
    bool share_usb_context = false;  // open on libusb's default context instead of one of its own
    std::string record_file;  // where the next open records what the board sends, "" for nowhere

    // What the settings ask of the caps.
    CapsConstraints constraints() const;
};

// Everything an element owns besides its GObject parts.
//
// Locks. The library orders the calls on one camera that matter while it
// streams: a set-up call (setCamCfg, endCaptureImage, setMode) made while a
// capture call runs is handed over between two frames, and
// Senvora_interruptCapture ends a capture call's wait from any thread. What
// it leaves to its caller is that nothing overlaps Senvora_close and that
// control calls do not overlap each other. So the element has two plain
// locks, neither held while posting a message or while the streaming thread
// waits for the board, and never one inside the other:
//   settings_lock  the settings; held only to copy or change them.
//   board_lock     the handle against its close, for the calls other threads
//                  than the streaming one make on it (controls, the software
//                  trigger, statistics, unlock's interrupt), and one control
//                  call at a time. start and stop take it to publish and to
//                  close the handle.
// The streaming thread (create, set_caps) calls the library on its own:
// start and stop run while no create is in flight (GstBaseSrc stops its task
// first), so the handle it uses stays open.
struct State {
    std::mutex settings_lock;
    Settings settings;
    std::mutex board_lock;
    SenvoraHandle handle = nullptr;

    // start and stop, then the streaming thread.
    SenvoraCfg cfg{};
    std::vector<Control> control_records;  // registered with the library: must outlive the handle
    std::string script;
    std::string place;  // where the open board sits on the bus ("bus:address")

    // Written by the streaming thread, read by any.
    std::atomic<guint64> pushed{0};
    std::atomic<double> measured_rate{0};  // frames per second, copied from rate

    // Streaming thread only.
    bool capturing = false;
    bool discont = true;
    bool any_frame = false;
    int length_errors = 0;
    senvora_gst::FrameRate rate;  // the negotiated rate, the measured one
    LossAccount losses;           // read after every capture step
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;
    std::chrono::steady_clock::time_point last_frame_at;
    std::chrono::steady_clock::time_point last_stats_at;
    // What create reads of the settings, copied at each create.
    bool trigger_mode = false;
    guint timeout_ms = 0;
    guint stats_interval_ms = 0;
    bool rate_timestamps = false;

    std::atomic<bool> flushing{false};
    std::atomic<bool> resync{false};
    // Set by the first error this element posts after a start; later ones
    // (GstBaseSrc's generic "Failed to start" or "Internal data stream
    // error" after the element's own) are dropped.
    std::atomic<bool> error_posted{false};
};

}  // namespace senvora_gst

struct _GstSenvoraSrc {
    GstPushSrc parent;
    senvora_gst::State* st;
};

namespace senvora_gst {

inline State& state(GstSenvoraSrc* src) { return *src->st; }
inline State& state(gpointer p) { return *GST_SENVORA_SRC(p)->st; }

// A copy of the element's settings.
inline Settings settings_of(State& st) {
    std::lock_guard<std::mutex> lock(st.settings_lock);
    return st.settings;
}

}  // namespace senvora_gst

#endif
