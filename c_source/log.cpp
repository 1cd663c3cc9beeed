// The library's one log path (stub until the log unit lands).
#include "SenvoraLib.h"

void Senvora_setLogHandler(SenvoraLogHandler, void*) {}
void Senvora_setLogLevel(SenvoraLogLevel) {}
SenvoraLogLevel Senvora_getLogLevel(void) { return SENVORA_LOG_WARNING; }
