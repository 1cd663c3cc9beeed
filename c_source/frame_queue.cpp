#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::read(SenvoraOutData*& p) { p = nullptr; return USB_CAMERA_READ_EMPTY_ERROR; }
Uint32 GjUsbCameraLib::del() { return USB_CAMERA_DEL_EMPTY_ERROR; }
Uint32 GjUsbCameraLib::flush() { return 0; }
Uint32 GjUsbCameraLib::available() { return 0; }
void GjUsbCameraLib::enableForceRead() {}
void GjUsbCameraLib::disableForceRead() {}
void GjUsbCameraLib::commitFrame() {}
