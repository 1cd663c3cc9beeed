// The one path of every vendor request to the board.
#include "camera_device.h"
#include "GjUsbCameraLib.h"
#include "recorder.h"

namespace {
constexpr unsigned kVendorRequestTimeoutMs = 1000;
constexpr Uint8 kVendorDeviceType = 0x40;  // vendor request, recipient device
}  // namespace

// Sends one vendor control request on endpoint 0: request type
// u8Direction | 0x40, request u8Command, the given value and index, and
// wLength = the low 16 bits of u32BufSize (never more than the caller's
// buffer). pu8Buf is sent (host to device) or filled (device to host).
// Returns USB_CAMERA_USB_CREATE_ERROR while no device is open (nothing sent,
// *pu32DataNum untouched); USB_CAMERA_VR_COMMAND_ERROR for a null buffer with
// a non-zero length (nothing sent, *pu32DataNum untouched) or when libusb
// reports a failure; else 0. After a transfer *pu32DataNum holds the
// requested u32BufSize, whatever moved. Blocks up to 1000 ms. Any thread;
// requests from several threads are independent of each other.
Uint32 GjUsbCameraLib::SendVRCommand(Uint8 u8Command, Uint8 u8Direction, Uint16 u16Value,
                                     Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf,
                                     Uint32* pu32DataNum) {
    if (!device_open_Flag) return USB_CAMERA_USB_CREATE_ERROR;
    libusb_device_handle* h = senvora_device_handle(*this);
    if (!h) return USB_CAMERA_USB_CREATE_ERROR;
    Uint16 wLength = static_cast<Uint16>(u32BufSize & 0xFFFF);
    if (!pu8Buf && wLength != 0) return USB_CAMERA_VR_COMMAND_ERROR;

    int r = libusb_control_transfer(h, static_cast<uint8_t>(u8Direction | kVendorDeviceType),
                                    u8Command, u16Value, u16Index, pu8Buf, wLength,
                                    kVendorRequestTimeoutMs);
    senvora_recorder_control(m_pRecorder, static_cast<uint8_t>(u8Direction | kVendorDeviceType), u8Command,
                             u16Value, u16Index, wLength, pu8Buf, r);
    if (pu32DataNum) *pu32DataNum = u32BufSize;
    return r < 0 ? USB_CAMERA_VR_COMMAND_ERROR : USB_CAMERA_NO_ERROR;
}
