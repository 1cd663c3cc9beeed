// Why the calling thread's last open failed (Senvora_lastOpenError).
#include "open_error.h"

#include <libusb.h>

namespace {

// Owned by the thread that opens: each thread sees only its own opens, so
// the value needs neither a lock nor an atomic.
thread_local SenvoraOpenError t_last_open_error = SENVORA_OPEN_OK;

}  // namespace

// See open_error.h.
void senvora_set_open_error(SenvoraOpenError reason) { t_last_open_error = reason; }

// See open_error.h.
SenvoraOpenError senvora_open_error_of_libusb(int libusb_status) {
    return libusb_status == LIBUSB_ERROR_ACCESS ? SENVORA_OPEN_PERMISSION : SENVORA_OPEN_UNREADABLE;
}

// See SenvoraLib.h: the reason recorded by the calling thread's last open.
extern "C" SenvoraOpenError Senvora_lastOpenError(void) { return t_last_open_error; }
