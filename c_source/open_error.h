/* The reason behind a failed open, kept per thread for Senvora_lastOpenError. */
#ifndef SENVORA_OPEN_ERROR_H
#define SENVORA_OPEN_ERROR_H

#include "SenvoraLib.h"

/* Records the reason of the open the calling thread is making (SENVORA_OPEN_OK
 * at its start, then the reason of each failure as it happens). */
void senvora_set_open_error(SenvoraOpenError reason);

/* The reason for a libusb_open failure: SENVORA_OPEN_PERMISSION for
 * LIBUSB_ERROR_ACCESS, SENVORA_OPEN_UNREADABLE otherwise. */
SenvoraOpenError senvora_open_error_of_libusb(int libusb_status);

#endif
