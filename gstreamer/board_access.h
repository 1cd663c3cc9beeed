/* Why a board that is listed could not be opened. */
#ifndef SENVORA_GST_BOARD_ACCESS_H
#define SENVORA_GST_BOARD_ACCESS_H

namespace senvora_gst {

/* Whether an accepted board (the build's board table) is attached whose
 * device node this process may not open (permission denied). Walks the USB
 * devices on a libusb context of its own. Caller's thread. */
bool board_access_denied();

}  // namespace senvora_gst

#endif
