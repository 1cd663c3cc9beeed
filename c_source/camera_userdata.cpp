#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::readUserData(Uint16, Uint8, Uint8*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::writeUserData(Uint16, Uint8, Uint8*) { return USB_CAMERA_USB_CREATE_ERROR; }
