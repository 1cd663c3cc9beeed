#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::beginCapture() { return USB_CAMERA_USB_TASK_ERROR; }
Uint32 GjUsbCameraLib::endCapture() { return 0; }
Uint32 GjUsbCameraLib::capture() { return USB_CAMERA_USB_TASK_ERROR; }
void LIBUSB_CALL GjUsbCameraLib::read_callback(libusb_transfer*) {}
void GjUsbCameraLib::cancel_libusb_transfer() {}
