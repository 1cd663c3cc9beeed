#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::SendVRCommand(Uint8, Uint8, Uint16, Uint16, Uint32, Uint8*, Uint32*) { return USB_CAMERA_USB_CREATE_ERROR; }
