// Telling "permission denied" from "no board": the library reports both as
// a failed open, so the element asks libusb itself.
#include "board_access.h"

#include <libusb.h>

#include <cstdint>

namespace senvora_gst {

namespace {

bool in_board_table(const libusb_device_descriptor& d) {
    static const uint16_t kIds[][2] = {
        {SENVORA_USB2_VID, SENVORA_USB2_PID_1},
        {SENVORA_USB2_VID, SENVORA_USB2_PID_2},
        {SENVORA_USB3_VID, SENVORA_USB3_PID_1},
        {SENVORA_USB3_VID, SENVORA_USB3_PID_2},
    };
    for (const auto& id : kIds)
        if (d.idVendor == id[0] && d.idProduct == id[1]) return true;
    return false;
}

}  // namespace

bool board_access_denied() {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return false;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    bool denied = false;
    for (ssize_t i = 0; i < n && !denied; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || !in_board_table(d)) continue;
        libusb_device_handle* h = nullptr;
        denied = libusb_open(list[i], &h) == LIBUSB_ERROR_ACCESS;
        if (h) libusb_close(h);
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return denied;
}

}  // namespace senvora_gst
