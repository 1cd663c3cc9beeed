// Telling "permission denied" from "no board" (the library reports both as
// a failed open), and listing the boards for the device provider: the
// plugin asks libusb itself.
#include "board_access.h"

#include <libusb.h>

#include <cstdint>
#include <algorithm>
#include <cstring>

#include "SenvoraLib.h"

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

bool usb3_board(const libusb_device_descriptor& d) {
    return (d.idVendor == SENVORA_USB3_VID && d.idProduct == SENVORA_USB3_PID_1) ||
           (d.idVendor == SENVORA_USB3_VID && d.idProduct == SENVORA_USB3_PID_2);
}

// Whether this process could open the board now: its node opens and its
// interface 0 (the one the library claims) is free.
BoardState probe_state(libusb_device* dev) {
    libusb_device_handle* h = nullptr;
    const int r = libusb_open(dev, &h);
    if (r == LIBUSB_ERROR_ACCESS) return BoardState::NoPermission;
    if (r != 0) return BoardState::Busy;
    BoardState s = BoardState::Available;
    const int c = libusb_claim_interface(h, 0);
    if (c == LIBUSB_ERROR_BUSY) s = BoardState::Busy;
    if (c == 0) libusb_release_interface(h, 0);
    libusb_close(h);
    return s;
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

// See board_access.h.
std::string serial_text(const uint8_t* s) {
    int len = 16;
    while (len > 0 && (s[len - 1] == 0 || s[len - 1] == 0xFF || s[len - 1] == ' ')) --len;
    return std::string(reinterpret_cast<const char*>(s), size_t(len));
}

// See board_access.h.
std::vector<BoardEntry> list_boards(bool with_state) {
    std::vector<BoardEntry> out;
    // The serials first (the library opens each board for a moment), with
    // spare entries for a board plugged in meanwhile; zeroed, so that a
    // board it could not read stays without one.
    std::vector<SenvoraIndexinfo> serials;
    if (with_state) {
        const Uint32 n = Senvora_scan(nullptr);
        if (n != USB_CAMERA_USB_CREATE_ERROR && n > 0) {
            serials.resize(n + 8);
            std::memset(serials.data(), 0, serials.size() * sizeof serials[0]);
            const Uint32 m = Senvora_scan(serials.data());
            serials.resize(m == USB_CAMERA_USB_CREATE_ERROR ? 0 : std::min<size_t>(m, serials.size()));
        }
    }
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return out;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || !in_board_table(d)) continue;
        BoardEntry e;
        e.index = int(out.size());
        e.usb3 = usb3_board(d);
        e.bus = libusb_get_bus_number(list[i]);
        e.address = libusb_get_device_address(list[i]);
        if (with_state) {
            if (size_t(e.index) < serials.size()) e.serial = serial_text(serials[size_t(e.index)].u8SerialNum);
            e.state = probe_state(list[i]);
        }
        out.push_back(e);
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return out;
}

// See board_access.h.
std::string place_of(const BoardEntry& e) { return std::to_string(e.bus) + ":" + std::to_string(e.address); }

// See board_access.h.
const char* board_state_name(BoardState s) {
    switch (s) {
    case BoardState::Busy: return "busy";
    case BoardState::NoPermission: return "no-permission";
    default: return "available";
    }
}

}  // namespace senvora_gst
