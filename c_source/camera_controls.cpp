#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::InitController() { return 0; }
Int32 GjUsbCameraLib::registerCtrls(Control*, Uint32) { return -1; }
Int32 GjUsbCameraLib::setCtrl(const char*, Int64, void*) { return -1; }
