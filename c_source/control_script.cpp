// Control scripts seen from the C interface without a board: the
// declarations a script makes, and the stop request for a running script.
#include <cstdio>

#include "GjUsbCameraLib.h"
#include "SenvoraLib.h"
#include "controller_extras.h"

namespace {

/* Writes one reason a declaration script was refused, as the camera's own
 * script errors are written: one line on standard output. */
void logDescribeError(const char* msg) {
    std::printf("%s\n", msg);
    std::fflush(stdout);
}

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
 * once. Any thread, and async-signal-safe. */
void Senvora_interruptCtrl(SenvoraHandle useHandle) {
    if (useHandle == nullptr) {
        return;
    }
    GjUsbCameraLib* camera = static_cast<GjUsbCameraLib*>(static_cast<UsbCameraLib*>(useHandle));
    interrupt_ctrl(camera->m_controllerHandle);
}
