// Control scripts seen from the C interface without a board: the
// declarations a script makes, and the stop request for a running script.
#include "GjUsbCameraLib.h"
#include "SenvoraLib.h"
#include "controller_extras.h"
#include "log.h"

namespace {

/* Logs one reason a declaration script was refused, at error level like
 * the camera's own script errors (by default a line on standard output). */
void logDescribeError(const char* msg) { SENVORA_ERROR("%s", msg); }

}  // namespace

/* Lists the controls that script declares in its global `controls` array (see
 * docs/controls.md), running it in a scratch interpreter that reaches no
 * board. Writes up to max records into out. Returns the number declared
 * (may exceed max), or -1 when the script does not load or a declaration is
 * malformed (the reason is logged). Any thread. */
Int32 Senvora_describeControls(const char* script, Control* out, Uint32 max) {
    return describe_controls(script, out, max, logDescribeError);
}

/* Stops the control script running on the camera (Senvora_registerCtrls or
 * Senvora_setCtrl on another thread, or the thread a signal interrupted):
 * the script ends with the error "control script interrupted" and the call
 * returns its failure. Without a running script the next such call fails at
 * once. Any thread, and async-signal-safe; not concurrently with or after
 * Senvora_close of the handle. */
void Senvora_interruptCtrl(SenvoraHandle useHandle) {
    if (useHandle == nullptr) {
        return;
    }
    GjUsbCameraLib* camera = static_cast<GjUsbCameraLib*>(static_cast<UsbCameraLib*>(useHandle));
    interrupt_ctrl(camera->m_controllerHandle);
}

/* Reads a control's current value through the get function its controls
 * declaration names (see docs/controls.md) into *value; the function's
 * register calls act on this camera. Returns 0, or -1 when the control
 * cannot be read (the reason is logged). Not concurrently with the camera's
 * other control calls. */
Int32 Senvora_getCtrl(SenvoraHandle useHandle, const char* func_name, Int64* value) {
    if (useHandle == nullptr) {
        return -1;
    }
    GjUsbCameraLib* camera = static_cast<GjUsbCameraLib*>(static_cast<UsbCameraLib*>(useHandle));
    return get_ctrl(camera->m_controllerHandle, func_name, value, useHandle);
}

/* Runs script once on the camera (its board functions act on this camera),
 * reads the controls it declares into out and registers them; see
 * SenvoraLib.h. Not concurrently with the camera's other control calls. */
Int32 Senvora_loadCtrls(SenvoraHandle useHandle, const char* script, Control* out, Uint32 max) {
    if (useHandle == nullptr) {
        return -1;
    }
    GjUsbCameraLib* camera = static_cast<GjUsbCameraLib*>(static_cast<UsbCameraLib*>(useHandle));
    return load_ctrls(camera->m_controllerHandle, script, out, max, useHandle);
}
