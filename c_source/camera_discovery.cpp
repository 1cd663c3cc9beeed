#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::scan(Uint32*, Uint16) { return 0; }
Uint32 GjUsbCameraLib::scan(SenvoraIndexinfo*) { return 0; }
