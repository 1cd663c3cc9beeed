#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::DecodeFrameUseUVC(Uint8*, Int32, Uint32&, Uint8& f) { f = 0; return 0; }
