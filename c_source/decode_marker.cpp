#include "GjUsbCameraLib.h"
// placeholder: to be implemented
BOOL GjUsbCameraLib::IsMarker(Uint8*) { return 0; }
Uint32 GjUsbCameraLib::DecodeFrameUseMarker(Uint8*, Int32, Uint32&, Uint8& f) { f = 0; return 0; }
void GjUsbCameraLib::FillImagePara(SenvoraCfg*, Uint8*) {}
int checkJPG(const Uint32&, Uint8*) { return -1; }
