#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::shot() { return USB_CAMERA_USB_TASK_ERROR; }
Uint32 GjUsbCameraLib::softTrigger() { return USB_CAMERA_USB_TASK_ERROR; }
Uint32 GjUsbCameraLib::isFrameReady() { return USB_CAMERA_USB_TASK_ERROR; }
Uint32 GjUsbCameraLib::getSingleFrame(SenvoraOutData*& p, int) { p = nullptr; return USB_CAMERA_USB_TASK_ERROR; }
Uint32 GjUsbCameraLib::setMode(int) { return USB_CAMERA_USB_TASK_ERROR; }
Uint32 GjUsbCameraLib::supportSingleMode() { return 0; }
Uint32 GjUsbCameraLib::beginCaptureOneShot(int) { return USB_CAMERA_USB_TASK_ERROR; }
Uint32 GjUsbCameraLib::getSingleFrame2(SenvoraOutData*& p, int) { p = nullptr; return USB_CAMERA_USB_TASK_ERROR; }
Uint32 GjUsbCameraLib::clearImageFlag() { return 0; }
