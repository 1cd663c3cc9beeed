// Opening the board and preparing it for streaming; see board_prepare.h.
#include "board_prepare.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "board_access.h"
#include "board_holders.h"
#include "control_limit.h"
#include "plugin.h"
#include "register_list.h"

#define GST_CAT_DEFAULT senvora_debug

namespace senvora_gst {

// The board index to open: the index property, or the position of the board
// whose serial matches. Returns -1 (after posting the error) when no board
// has that serial.
int board_index(GstSenvoraSrc* src, const Settings& set) {
    if (set.serial.empty()) return set.index;
    const Uint32 n = Senvora_scan(nullptr);
    if (n != USB_CAMERA_USB_CREATE_ERROR && n > 0) {
        std::vector<SenvoraIndexinfo> boards(n);
        const Uint32 m = Senvora_scan(boards.data());
        for (Uint32 i = 0; i < m && i < n; i++)
            if (serial_text(boards[i].u8SerialNum) == set.serial) return boards[i].u8UsbIndex;
    }
    GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND,
                      ("No Senvora board with serial \"%s\" is attached (%u boards found).", set.serial.c_str(),
                       n == USB_CAMERA_USB_CREATE_ERROR ? 0u : n),
                      ("Senvora_scan found no board with that serial; check the cable, or use the index property"));
    return -1;
}

// Posts the error of a failed Senvora_open.
static void open_error(GstSenvoraSrc* src, Uint32 status, int index, const SenvoraCfg& cfg) {
    const std::string debug = "Senvora_open: " + status_name(status);
    switch (status) {
    case USB_CAMERA_DEVICE_BUSY_ERROR: {
        std::string holder;
        bool same = false;
        if (board_holder(board_place(index), GST_ELEMENT(src), &holder, &same)) {
            GST_ELEMENT_ERROR(src, RESOURCE, BUSY,
                              ("Senvora board %d already streams into %s %s. One board feeds one senvorasrc: "
                               "split its stream with a tee, or choose another board with the index or serial "
                               "property.", index, holder.c_str(),
                               same ? "in this pipeline" : "in another pipeline of this program"),
                              ("%s", debug.c_str()));
            return;
        }
    }
        GST_ELEMENT_ERROR(src, RESOURCE, BUSY,
                          ("Senvora board %d is in use by another program. Close that program, or choose another "
                           "board with the index or serial property.", index),
                          ("%s", debug.c_str()));
        return;
    case USB_CAMERA_SIZE_EXCEED_ERROR:
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                          ("The configuration %ux%u, %u bytes per pixel, transfer level %u is out of range "
                           "(width and height 1..65535, pixel bytes 1 or 2, transfer level 0..128).",
                           cfg.u32Width, cfg.u32Height, cfg.u8PixelBytes, cfg.u32TransLvl),
                          ("%s", debug.c_str()));
        return;
    case USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR:
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                          ("This board's firmware does not support i2c-mode 16-32; use another I2C mode."),
                          ("%s", debug.c_str()));
        return;
    case USB_CAMERA_BUFFER_ERROR:
        GST_ELEMENT_ERROR(src, RESOURCE, NO_SPACE_LEFT,
                          ("Not enough memory for the frame buffers of %ux%u frames; configure smaller frames.",
                           cfg.u32Width, cfg.u32Height),
                          ("%s", debug.c_str()));
        return;
    default:
        break;
    }
    // Why the board could not be opened, as the library finds it.
    const Int32 listed = Senvora_listBoards(0, 0, nullptr, 0);
    const Uint32 count = listed < 0 ? 0 : Uint32(listed);
    if (count > Uint32(index) && Senvora_boardAccess(0, Uint32(index)) == SENVORA_BOARD_NO_PERMISSION) {
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ_WRITE,
                          ("Permission denied opening Senvora board %d. Install the SDK's udev rules "
                           "(70-senvora.rules into /etc/udev/rules.d/), join the plugdev group and replug "
                           "the board; see docs/permissions.md.", index),
                          ("%s; Senvora_boardAccess: no permission (LIBUSB_ERROR_ACCESS)", debug.c_str()));
    } else if (count <= Uint32(index)) {
        GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND,
                          (count == 0 ? "No Senvora board found. Check the cable and that the board is powered."
                                      : "No Senvora board at index %d (%u boards attached).",
                           index, count),
                          ("%s", debug.c_str()));
    } else {
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ_WRITE,
                          ("Senvora board %d could not be opened. Replug it and try again.", index),
                          ("%s", debug.c_str()));
    }
}

// A recording is armed for the process's next open (the library's
// Senvora_setRecordFile), and the USB context choice holds for the next open
// too: every element's arming, choice and open are one step under this
// lock, so that a recording goes to the board of the element that asked for
// it and an element without one never takes another's. Never held while a
// message is posted.
static std::mutex g_open_lock;

namespace {

// How an open went.
struct Opened {
    SenvoraHandle handle = nullptr;
    Uint32 status = USB_CAMERA_NO_ERROR;  // of Senvora_open
    bool armed = true;                    // the recording could be armed
    bool recording = true;                // the open camera records (when asked)
    std::string why;                      // the library's last error line
};

// Arms the recording, chooses the context and opens, as one step.
Opened open_locked(const Settings& set, int index, SenvoraCfg& cfg) {
    std::lock_guard<std::mutex> lock(g_open_lock);
    Opened o;
    const bool record = !set.record_file.empty();
    forget_error_line();
    if (record && Senvora_setRecordFile(set.record_file.c_str()) != USB_CAMERA_NO_ERROR) {
        o.armed = false;
        return o;
    }
    Senvora_setUsbContextPerCamera(set.share_usb_context ? 0 : 1);
    o.status = Senvora_open(o.handle, &cfg, Uint32(index));
    if (record) Senvora_setRecordFile(nullptr);  // an open that failed early leaves it armed
    if (o.status == USB_CAMERA_NO_ERROR && record) o.recording = Senvora_isRecording(o.handle) != 0;
    o.why = last_error_line();
    return o;
}

}  // namespace

// Opens the board, recording when asked; see board_prepare.h.
SenvoraHandle open_board(GstSenvoraSrc* src, const Settings& set, int index, SenvoraCfg& cfg) {
    Opened o = open_locked(set, index, cfg);
    if (!o.armed) {
        GST_ELEMENT_ERROR(src, RESOURCE, NO_SPACE_LEFT,
                          ("Not enough memory to record into '%s'.", set.record_file.c_str()),
                          ("Senvora_setRecordFile failed"));
        return nullptr;
    }
    if (o.status != USB_CAMERA_NO_ERROR) {
        if (o.handle) Senvora_close(o.handle);
        open_error(src, o.status, index, cfg);
        return nullptr;
    }
    if (!o.recording) {
        Senvora_close(o.handle);
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_WRITE,
                          ("Cannot record into '%s': %s. Choose a file in a folder this program may write to.",
                           set.record_file.c_str(), o.why.empty() ? "the library gave no reason" : o.why.c_str()),
                          ("Senvora_isRecording: 0 after Senvora_open"));
        return nullptr;
    }
    return o.handle;
}

// What the control script's last error was, as the library logged it on
// this thread.
std::string script_error() {
    const std::string e = last_error_line();
    return e.empty() ? std::string("the library gave no reason") : e;
}

// Runs the control script (st.script) once, on the board (Senvora_loadCtrls):
// the controls it declares are registered from that run, their records kept
// in st.control_records while the handle lives. Values for names it does not
// declare call the function of that name unclamped.
static bool register_controls(GstSenvoraSrc* src, State& st, SenvoraHandle h, const Settings& set) {
    forget_error_line();
    st.control_records.assign(tool::kMaxControls, Control{});
    const Int32 declared =
        Senvora_loadCtrls(h, st.script.c_str(), st.control_records.data(), Uint32(st.control_records.size()));
    if (declared < 0) {
        st.control_records.clear();
        const std::string why = script_error();
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                          ("The control script '%s' does not load: %s. Correct the script (see docs/controls.md).",
                           set.controls.c_str(), why.c_str()),
                          ("Senvora_loadCtrls: -1"));
        return false;
    }
    if (size_t(declared) > st.control_records.size())
        GST_ELEMENT_WARNING(src, RESOURCE, SETTINGS,
                            ("The control script '%s' declares %d controls; only the first %zu are used.",
                             set.controls.c_str(), int(declared), st.control_records.size()),
                            (nullptr));
    // No resize: the registered records stay where the library points.
    return true;
}

// Applies every field of the control-values structure.
static bool apply_control_values(GstSenvoraSrc* src, SenvoraHandle h, const GstStructure* values) {
    if (!values) return true;
    const gint n = gst_structure_n_fields(values);
    for (gint i = 0; i < n; i++) {
        const gchar* name = gst_structure_nth_field_name(values, i);
        const GValue* v = gst_structure_get_value(values, name);
        GValue as64 = G_VALUE_INIT;
        g_value_init(&as64, G_TYPE_INT64);
        if (!g_value_transform(v, &as64)) {
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("Control %s needs an integer value.", name), (nullptr));
            return false;
        }
        const gint64 value = g_value_get_int64(&as64);
        forget_error_line();
        if (Senvora_setCtrl(h, name, value) != 0) {
            const std::string why = script_error();
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                              ("Setting control %s = %" G_GINT64_FORMAT " failed: %s. Check the control's name "
                               "and limits in the control script.", name, value, why.c_str()),
                              ("Senvora_setCtrl: -1"));
            return false;
        }
    }
    return true;
}

// Writes the register list, then loads the controls and sets their values,
// then selects the trigger mode, on the open camera h.
bool prepare_board(GstSenvoraSrc* src, State& st, SenvoraHandle h, const Settings& set) {
    if (!set.register_list.empty()) {
        std::vector<RegisterStep> steps;
        const std::string problem = read_register_list(set.register_list, steps);
        if (!problem.empty()) {
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("%s", problem.c_str()), (nullptr));
            return false;
        }
        for (const RegisterStep& s : steps) {
            if (s.delay) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.value));
                continue;
            }
            const Uint32 r = Senvora_writeSensorReg(h, s.reg, s.value);
            if (r != USB_CAMERA_NO_ERROR) {
                GST_ELEMENT_ERROR(src, RESOURCE, WRITE,
                                  ("%s:%d: writing sensor register 0x%x = 0x%x failed; check i2c-address and "
                                   "i2c-mode.", set.register_list.c_str(), s.line, s.reg, s.value),
                                  ("Senvora_writeSensorReg: %s", status_name(r).c_str()));
                return false;
            }
        }
    }
    if (!set.controls.empty()) {
        std::ifstream in(set.controls);
        if (!in) {
            GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND,
                              ("Cannot read the control script '%s'.", set.controls.c_str()), (nullptr));
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        st.script = text.str();
        if (!register_controls(src, st, h, set)) return false;
    }
    if (set.control_values && !apply_control_values(src, h, set.control_values.get())) return false;
    if (set.trigger_mode) {
        const Uint32 r = Senvora_setMode(h, 1);
        if (r != USB_CAMERA_NO_ERROR) {
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                              (r == USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR
                                   ? "This board does not support trigger mode (it needs a USB 2 board with a "
                                     "CPLD newer than version 22)."
                                   : "Selecting trigger mode failed."),
                              ("Senvora_setMode: %s", status_name(r).c_str()));
            return false;
        }
    }
    return true;
}


}  // namespace senvora_gst
