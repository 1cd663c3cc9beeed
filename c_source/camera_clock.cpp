#include "GjUsbCameraLib.h"
// placeholder: to be implemented
int64_t gettimestamp() { return 0; }
void func_Filetime(int64_t* t) { *t = 0; }
void GjUsbCameraLib::syncTimer(bool) {}
void GjUsbCameraLib::AssignTimeStamp(Uint8*) {}
