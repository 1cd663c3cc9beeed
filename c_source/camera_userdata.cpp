// The board's 1024-byte user-data area, read and written in pieces of up to 32 bytes.
#include "GjUsbCameraLib.h"

namespace {
constexpr Uint32 kUserDataSize = 1024;
constexpr Uint8 kMaxPiece = 32;
constexpr Uint16 kUserDataValueBase = 0x1C00;
constexpr Uint8 kReadUserData = 0xF7;
constexpr Uint8 kWriteUserData = 0xF8;

// The common range checks: address first, then length.
Uint32 check_range(Uint16 u16Addr, Uint8 u8Len) {
    if (static_cast<Uint32>(u16Addr) + u8Len > kUserDataSize) return USB_USERDATA_ADDR_ERROR;
    if (u8Len > kMaxPiece) return USB_USERDATA_LEN_ERROR;
    return USB_CAMERA_NO_ERROR;
}
}  // namespace

// Reads u8Len bytes of user data at u16Addr into pu8Data (request 0xF7).
// Returns USB_USERDATA_ADDR_ERROR when the range passes address 1024,
// USB_USERDATA_LEN_ERROR above 32 bytes (nothing sent in either case), else
// the request's status (USB_CAMERA_USB_CREATE_ERROR when not open,
// USB_CAMERA_VR_COMMAND_ERROR on a bus failure). Any thread.
Uint32 GjUsbCameraLib::readUserData(Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data) {
    Uint32 r = check_range(u16Addr, u8Len);
    if (r != USB_CAMERA_NO_ERROR) return r;
    Uint32 n = 0;
    return SendVRCommand(kReadUserData, 0x80, static_cast<Uint16>(kUserDataValueBase + u16Addr),
                         static_cast<Uint16>(u8Len << 8), u8Len, pu8Data, &n);
}

// Writes u8Len bytes from pu8Data to user data at u16Addr (request 0xF8).
// Same range checks and results as readUserData: a request that fails or a
// camera that is not open is reported, never taken for success. Any thread.
Uint32 GjUsbCameraLib::writeUserData(Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data) {
    Uint32 r = check_range(u16Addr, u8Len);
    if (r != USB_CAMERA_NO_ERROR) return r;
    Uint32 n = 0;
    return SendVRCommand(kWriteUserData, 0x00, static_cast<Uint16>(kUserDataValueBase + u16Addr),
                         static_cast<Uint16>(u8Len << 8), u8Len, pu8Data, &n);
}
