// Control-script declarations (stub until the describer lands).
#include "SenvoraLib.h"

Int32 Senvora_describeControls(const char*, Control*, Uint32) { return 0; }
