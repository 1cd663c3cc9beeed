// Camera controls: the camera's script controller and the callbacks through
// which control scripts reach the board. The user data the controller hands
// to the callbacks is the camera as the C interface sees it (UsbCameraLib*),
// passed in by every setCtrl.

#include "GjUsbCameraLib.h"
#include "log.h"

namespace {

/* The camera behind a callback's user data; null when a caller of setCtrl
 * gave none. */
UsbCameraLib* camera_of(void* userdata) { return static_cast<UsbCameraLib*>(userdata); }

/* readReg: one sensor register read in the camera's configured register mode
 * and I2C address. Returns the camera status (USB_CAMERA_USB_CREATE_ERROR
 * when the device is not open, or when no camera was given). Runs on the
 * thread of registerCtrls / setCtrl. */
int readRegStub(uint32_t reg, uint32_t* val, void* userdata) {
    UsbCameraLib* handle = camera_of(userdata);
    if (handle == nullptr) {
        return USB_CAMERA_USB_CREATE_ERROR;
    }
    return static_cast<int>(handle->readSensorReg(reg, val));
}

/* writeReg: one sensor register write, as readRegStub. Returns the camera
 * status. Thread of registerCtrls / setCtrl. */
int writeRegStub(uint32_t reg, uint32_t val, void* userdata) {
    UsbCameraLib* handle = camera_of(userdata);
    if (handle == nullptr) {
        return USB_CAMERA_USB_CREATE_ERROR;
    }
    return static_cast<int>(handle->writeSensorReg(reg, val));
}

/* One vendor request for a script: direction 0x80 (GetVR, fills pu8Buf) or
 * 0 (SendVR, sends pu8Buf), u32BufSize bytes. Returns the camera status (0,
 * USB_CAMERA_VR_COMMAND_ERROR when the transfer fails,
 * USB_CAMERA_USB_CREATE_ERROR when the device is not open or no camera was
 * given). Thread of registerCtrls / setCtrl. */
int vendorRequest(Uint8 u8Direction, uint8_t u8Command, uint16_t u16Value, uint16_t u16Index,
                  uint32_t u32BufSize, uint8_t* pu8Buf, void* userdata) {
    UsbCameraLib* handle = camera_of(userdata);
    if (handle == nullptr) {
        return USB_CAMERA_USB_CREATE_ERROR;
    }
    Uint32 u32DataNum = 0;
    return static_cast<int>(
        handle->SendVRCommand(u8Command, u8Direction, u16Value, u16Index, u32BufSize, pu8Buf, &u32DataNum));
}

/* GetVR: a device-to-host vendor request that fills pu8Buf. */
int getVRStub(uint8_t u8Command, uint16_t u16Value, uint16_t u16Index, uint32_t u32BufSize, uint8_t* pu8Buf,
              void* userdata) {
    return vendorRequest(0x80, u8Command, u16Value, u16Index, u32BufSize, pu8Buf, userdata);
}

/* SendVR: a host-to-device vendor request carrying pu8Buf. */
int sendVRStub(uint8_t u8Command, uint16_t u16Value, uint16_t u16Index, uint32_t u32BufSize, uint8_t* pu8Buf,
               void* userdata) {
    return vendorRequest(0x00, u8Command, u16Value, u16Index, u32BufSize, pu8Buf, userdata);
}

/* Logs one script error text (error level; by default on standard output,
 * followed by a newline). */
void printError(const char* msg) { SENVORA_ERROR("%s", msg); }

}  // namespace

/* Creates the camera's script controller with the callbacks above. Returns 0;
 * USB_CAMERA_BUFFER_ERROR when it cannot be allocated, leaving
 * m_controllerHandle null (registerCtrls and setCtrl then return -1). Called
 * once, by the constructor. */
Uint32 GjUsbCameraLib::InitController() {
    if (init_controller(&m_controllerHandle, readRegStub, writeRegStub, getVRStub, sendVRStub, printError) != 0) {
        return USB_CAMERA_BUFFER_ERROR;
    }
    return USB_CAMERA_NO_ERROR;
}

/* Loads the chunks of the caller's Control records into the camera's
 * interpreter; the array stays the caller's and must outlive its use. Returns
 * 0, minus the number of chunks that failed, or -1 without a controller.
 * Error texts go to standard output. Not concurrently with setCtrl on the same
 * camera. */
Int32 GjUsbCameraLib::registerCtrls(Control* controls, Uint32 controls_length) {
    return register_ctrls(m_controllerHandle, controls, controls_length);
}

/* Runs the control function func_name with val clamped to its record's limits;
 * its register and vendor-request calls act on userdata (the camera handle
 * given by the C interface). Returns 0 when the function completed, else -1
 * (error text on standard output). Not concurrently with registerCtrls on the
 * same camera. */
Int32 GjUsbCameraLib::setCtrl(const char* func_name, Int64 val, void* userdata) {
    return set_ctrl(m_controllerHandle, func_name, val, userdata);
}
