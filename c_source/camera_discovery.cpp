// Finding attached boards: the serial-reading scan and the vendor-id scan.
#include <cstdlib>

#include "GjUsbCameraLib.h"
#include "camera_device.h"

namespace {
constexpr Uint16 kSerialAddr = 1008;  // the last 16 bytes of the user data
constexpr Uint8 kSerialLen = 16;

// Walks libusb's device list on the default context, which it initialises
// and releases: visit(device, descriptor, list position, count so far) for
// each device in list order, counting those for which it returns true. Returns that count, 0
// without a device list, or USB_CAMERA_USB_CREATE_ERROR at once when a
// descriptor cannot be read. Caller's thread.
template <class Visit>
Uint32 walk_devices(Visit visit) {
    libusb_init(NULL);
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(NULL, &list);
    Uint32 n = 0;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0) {
            n = USB_CAMERA_USB_CREATE_ERROR;
            break;
        }
        if (visit(list[i], desc, i, n)) n++;
    }
    if (count >= 0 && list) libusb_free_device_list(list, 1);
    libusb_exit(NULL);
    return n;
}
}  // namespace

// Lists the accepted boards in device-list order: entry k gets index k (the
// index the indexed open takes) and, when the board can be opened, its
// 16-byte serial number from user data 1008..1023; a board that cannot be
// opened keeps the caller's serial bytes. With a null array it only counts.
// Returns the number of entries, 0 without a device list, or
// USB_CAMERA_USB_CREATE_ERROR when a descriptor cannot be read (entries
// written so far stay). Opens each board only for one request and leaves
// the camera closed. Caller's thread; the camera must not be open.
Uint32 GjUsbCameraLib::scan(SenvoraIndexinfo* pstUsbIdxArray) {
    USB2DriverInfo* info = static_cast<USB2DriverInfo*>(std::calloc(1, sizeof(USB2DriverInfo)));
    if (info) {
        info->u8DeviceNum = 0xFF;
        info->iHWnd = -1;
    }
    m_vdDriverInfo = info;

    const Uint32 n = walk_devices([&](libusb_device* dev, const libusb_device_descriptor& desc,
                                      ssize_t, Uint32 k) {
        if (!senvora_in_id_table(desc)) return false;
        if (pstUsbIdxArray) {
            libusb_device_handle* h = nullptr;
            if (info && libusb_open(dev, &h) == 0) {
                info->USB_handle = h;
                device_open_Flag = true;
                readUserData(kSerialAddr, kSerialLen, pstUsbIdxArray[k].u8SerialNum);
                device_open_Flag = false;
                senvora_close_device_handle(info);
            }
            pstUsbIdxArray[k].u8UsbIndex = static_cast<Uint8>(k);
        }
        return true;
    });
    senvora_release_device(*this);
    return n;
}

// Stores the 1-based device-list positions of the devices of vendor
// u16UseVID into pu32UsbIdxArray (any product; nothing is opened). Returns
// their number, 0 without a device list, or USB_CAMERA_USB_CREATE_ERROR when
// a descriptor cannot be read. Releases the libusb context reference it
// takes. Caller's thread.
Uint32 GjUsbCameraLib::scan(Uint32* pu32UsbIdxArray, Uint16 u16UseVID) {
    return walk_devices([&](libusb_device*, const libusb_device_descriptor& desc, ssize_t i, Uint32 k) {
        if (desc.idVendor != u16UseVID) return false;
        if (pu32UsbIdxArray) pu32UsbIdxArray[k] = static_cast<Uint32>(i + 1);
        return true;
    });
}
