// The accepted-board table, from the build configuration, and the questions
// asked of it; listing the accepted boards on the bus with whether this
// process may open them. See board_table.h and SenvoraLib.h.
#include "board_table.h"

#include <cstring>

#include "GjUsbCameraLib.h"
#include "senvora_board_ids.h"

// Two USB 2 boards under our own vendor id, then two USB 3 boards under the
// controller chip's id (configure time, senvora_board_ids.h).
USB_ID_T senvora_usb_ids[4] = {SENVORA_BOARD_IDS};
uint32_t senvora_usb_ids_num = 4;

namespace {

// The table's entries in use: senvora_usb_ids_num, at most 4.
Uint32 table_count() { return senvora_usb_ids_num < 4 ? senvora_usb_ids_num : 4; }

// Position of vid:pid in the table, or -1.
int table_position(Uint16 vid, Uint16 pid) {
    const Uint32 n = table_count();
    for (Uint32 i = 0; i < n; i++)
        if (senvora_usb_ids[i].idVendor == vid && senvora_usb_ids[i].idProduct == pid) return int(i);
    return -1;
}

// Whether this process could open dev now: its node opens and interface 0
// (the one an open claims) is free. The claim is released at once.
SenvoraBoardAccess probe_access(libusb_device* dev) {
    libusb_device_handle* h = nullptr;
    const int r = libusb_open(dev, &h);
    if (r == LIBUSB_ERROR_ACCESS) return SENVORA_BOARD_NO_PERMISSION;
    if (r == LIBUSB_ERROR_NO_DEVICE) return SENVORA_BOARD_GONE;
    if (r == LIBUSB_ERROR_BUSY) return SENVORA_BOARD_BUSY;
    if (r != 0) return SENVORA_BOARD_UNREADABLE;
    SenvoraBoardAccess a = SENVORA_BOARD_AVAILABLE;
    const int c = libusb_claim_interface(h, 0);
    if (c == 0) libusb_release_interface(h, 0);
    else if (c == LIBUSB_ERROR_BUSY) a = SENVORA_BOARD_BUSY;
    else if (c == LIBUSB_ERROR_NO_DEVICE) a = SENVORA_BOARD_GONE;
    libusb_close(h);
    return a;
}

// Walks the devices an open with u16Vid vid accepts, in device-list order,
// on a private libusb context: visit(device, descriptor, index) for each.
// Returns their number, or -1 when libusb cannot start or list devices. A
// device whose descriptor cannot be read is passed over.
template <class Visit>
Int32 walk_accepted(Uint16 vid, Visit visit) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return -1;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    Int32 n = count < 0 ? -1 : 0;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || !board_accepted(d, vid)) continue;
        visit(list[i], d, Uint32(n));
        n++;
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return n;
}

}  // namespace

// See board_table.h.
bool senvora_in_id_table(const libusb_device_descriptor& desc) {
    return table_position(desc.idVendor, desc.idProduct) >= 0;
}

// See board_table.h.
bool board_accepted(const libusb_device_descriptor& desc, Uint16 u16Vid) {
    if (u16Vid != 0) return desc.idVendor == u16Vid;
    return senvora_in_id_table(desc);
}

// See board_table.h.
Uint8 board_product_class(Uint32 productId) {
    if (productId == senvora_usb_ids[0].idProduct || productId == senvora_usb_ids[1].idProduct) return 2;
    if (productId == senvora_usb_ids[2].idProduct || productId == senvora_usb_ids[3].idProduct) return 3;
    return 1;
}

// See board_table.h.
bool board_marker_product(Uint32 productId) { return productId == senvora_usb_ids[3].idProduct; }

// See SenvoraLib.h: entries 1 and 2 are USB 2 boards, 3 and 4 USB 3 boards.
extern "C" SenvoraBoardType Senvora_boardType(Uint16 vid, Uint16 pid) {
    const int k = table_position(vid, pid);
    if (k < 0) return SENVORA_BOARD_NOT_OURS;
    return k < 2 ? SENVORA_BOARD_USB2 : SENVORA_BOARD_USB3;
}

// See SenvoraLib.h: the records are out[0].u32Size bytes apart; each gets
// the whole fields that size holds.
extern "C" Int32 Senvora_listBoards(Uint16 vid, Uint32 probe, SenvoraBoardInfo* out, Uint32 max) {
    Uint32 stride = 0;
    if (out && max) {
        stride = out[0].u32Size;
        if (stride < 8) return -1;
    }
    const Uint32 size = stride < sizeof(SenvoraBoardInfo) ? stride / 4 * 4 : Uint32(sizeof(SenvoraBoardInfo));
    return walk_accepted(vid, [&](libusb_device* dev, const libusb_device_descriptor& d, Uint32 k) {
        if (!out || k >= max) return;
        SenvoraBoardInfo b{};
        b.u32Size = size;
        b.u32Index = k;
        b.u16Vid = d.idVendor;
        b.u16Pid = d.idProduct;
        b.u8Bus = libusb_get_bus_number(dev);
        b.u8Address = libusb_get_device_address(dev);
        b.u8Type = Uint8(Senvora_boardType(d.idVendor, d.idProduct));
        b.u8Access = Uint8(probe ? probe_access(dev) : SENVORA_BOARD_NOT_PROBED);
        std::memcpy(reinterpret_cast<char*>(out) + size_t(k) * stride, &b, size);
    });
}

// See SenvoraLib.h: probes only the board with that index.
extern "C" SenvoraBoardAccess Senvora_boardAccess(Uint16 vid, Uint32 index) {
    SenvoraBoardAccess a = SENVORA_BOARD_GONE;
    walk_accepted(vid, [&](libusb_device* dev, const libusb_device_descriptor&, Uint32 k) {
        if (k == index) a = probe_access(dev);
    });
    return a;
}
