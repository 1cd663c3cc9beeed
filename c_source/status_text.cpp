// Status codes as their names, for messages of tools and applications.
#include "SenvoraLib.h"

// Returns the name of a status code ("USB_CAMERA_NO_ERROR" for 0), or
// "UNKNOWN_STATUS" for a value that is no status. Thread-safe; static text.
const char* Senvora_statusText(Uint32 status) {
    switch (status) {
#define S(name) case name: return #name;
        S(USB_CAMERA_NO_ERROR)
        S(USB_CAMERA_USB_CREATE_ERROR)
        S(USB_CAMERA_USB_SET_CONTEXT_ERROR)
        S(USB_CAMERA_VR_COMMAND_ERROR)
        S(USB_CAMERA_USB_VERSION_ERROR)
        S(USB_CAMERA_BUFFER_ERROR)
        S(USB_CAMERA_NOT_FOUND_DEVICE_ERROR)
        S(USB_CAMERA_DEVICE_BUSY_ERROR)
        S(USB_CAMERA_DEVICE_GONE_ERROR)
        S(USB_CAMERA_USBFS_MEMORY_ERROR)
        S(USB_CAMERA_I2C_BIT_ERROR)
        S(USB_CAMERA_I2C_NACK_ERROR)
        S(USB_CAMERA_I2C_TIMEOUT)
        S(USB_CAMERA_USB_TASK_ERROR)
        S(USB_CAMERA_DATA_OVERFLOW_ERROR)
        S(USB_CAMERA_DATA_LACK_ERROR)
        S(USB_CAMERA_FIFO_FULL_ERROR)
        S(USB_CAMERA_DATA_LEN_ERROR)
        S(USB_CAMERA_FRAME_INDEX_ERROR)
        S(USB_CAMERA_USB_TIMEOUT_ERROR)
        S(USB_CAMERA_INTERRUPTED)
        S(USB_CAMERA_CAPTURE_BUSY_ERROR)
        S(USB_CAMERA_READ_EMPTY_ERROR)
        S(USB_CAMERA_DEL_EMPTY_ERROR)
        S(USB_CAMERA_SIZE_EXCEED_ERROR)
        S(USB_USERDATA_ADDR_ERROR)
        S(USB_USERDATA_LEN_ERROR)
        S(USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR)
#undef S
        default: return "UNKNOWN_STATUS";
    }
}
