// Sensor and CPLD register access: five request families, the sensor
// shortcuts and the status-translating pair.
#include "GjUsbCameraLib.h"
#include "frame_format.h"

namespace {
constexpr Uint8 kIn = 0x80;
constexpr Uint8 kOut = 0x00;

// The request value of every register request: the device address in the high byte.
Uint16 dev_value(Uint32 u32ShipAddr) { return static_cast<Uint16>((u32ShipAddr & 0xFF) << 8); }
// Index of an 8-bit register: its address in the high byte.
Uint16 reg8_index(Uint32 u32RegAddr) { return static_cast<Uint16>((u32RegAddr & 0xFF) << 8); }
// Index of a 16-bit register: its address.
Uint16 reg16_index(Uint32 u32RegAddr) { return static_cast<Uint16>(u32RegAddr & 0xFFFF); }

void put(Uint32* p, Uint32 v) {
    if (p) *p = v;
}
}  // namespace

// Whether the board's USB firmware carries 32-bit register values (3.20 or a later 3.x).
static bool has_32bit_registers(const device_info_t& info) {
    return firmware_is_3_20_or_later(info.usb_info.usb_fw_version);
}

// Each family member sends one vendor request. Writes return the request's
// status: 0, USB_CAMERA_USB_CREATE_ERROR (not open) or
// USB_CAMERA_VR_COMMAND_ERROR (bus failure). Reads zero their reply buffer
// first, so a failed request yields 0 in *pu32Val. Any thread.

// Writes an 8-bit value to an 8-bit register (request 0xD7).
Uint32 GjUsbCameraLib::writeReg_8_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) {
    Uint8 buf[1] = {static_cast<Uint8>(u32Val)};
    Uint32 n = 0;
    return SendVRCommand(0xD7, kOut, dev_value(u32ShipAddr), reg8_index(u32RegAddr), 1, buf, &n);
}

// Reads an 8-bit register's 8-bit value (request 0xD6). On a USB 3 board
// (device type 3) a successful request returns the board's I2C status byte.
Uint32 GjUsbCameraLib::readReg_8_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) {
    Uint8 buf[2] = {};
    Uint32 n = 0;
    Uint32 r = SendVRCommand(0xD6, kIn, dev_value(u32ShipAddr), reg8_index(u32RegAddr), 2, buf, &n);
    put(pu32Val, buf[0]);
    if (r == USB_CAMERA_NO_ERROR && device_info.usb_info.device_type == 3) return buf[1];
    return r;
}

// Writes a 16-bit value to an 8-bit register (request 0xD5, big-endian).
Uint32 GjUsbCameraLib::writeReg_8_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) {
    Uint8 buf[2] = {static_cast<Uint8>(u32Val >> 8), static_cast<Uint8>(u32Val)};
    Uint32 n = 0;
    return SendVRCommand(0xD5, kOut, dev_value(u32ShipAddr), reg8_index(u32RegAddr), 2, buf, &n);
}

// Reads an 8-bit register's 16-bit value (request 0xD4).
Uint32 GjUsbCameraLib::readReg_8_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) {
    Uint8 buf[3] = {};
    Uint32 n = 0;
    Uint32 r = SendVRCommand(0xD4, kIn, dev_value(u32ShipAddr), reg8_index(u32RegAddr), 3, buf, &n);
    put(pu32Val, buf[0] * 256u + buf[1]);
    return r;
}

// Writes an 8-bit value to a 16-bit register (request 0xE0).
Uint32 GjUsbCameraLib::writeReg_16_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) {
    Uint8 buf[1] = {static_cast<Uint8>(u32Val)};
    Uint32 n = 0;
    return SendVRCommand(0xE0, kOut, dev_value(u32ShipAddr), reg16_index(u32RegAddr), 1, buf, &n);
}

// Reads a 16-bit register's 8-bit value (request 0xDF).
Uint32 GjUsbCameraLib::readReg_16_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) {
    Uint8 buf[2] = {};
    Uint32 n = 0;
    Uint32 r = SendVRCommand(0xDF, kIn, dev_value(u32ShipAddr), reg16_index(u32RegAddr), 2, buf, &n);
    put(pu32Val, buf[0]);
    return r;
}

// Writes a 16-bit value to a 16-bit register (request 0xE1, big-endian).
Uint32 GjUsbCameraLib::writeReg_16_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) {
    Uint8 buf[2] = {static_cast<Uint8>(u32Val >> 8), static_cast<Uint8>(u32Val)};
    Uint32 n = 0;
    return SendVRCommand(0xE1, kOut, dev_value(u32ShipAddr), reg16_index(u32RegAddr), 2, buf, &n);
}

// Reads a 16-bit register's 16-bit value (request 0xE2).
Uint32 GjUsbCameraLib::readReg_16_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) {
    Uint8 buf[3] = {};
    Uint32 n = 0;
    Uint32 r = SendVRCommand(0xE2, kIn, dev_value(u32ShipAddr), reg16_index(u32RegAddr), 3, buf, &n);
    put(pu32Val, buf[0] * 256u + buf[1]);
    return r;
}

// Writes a 32-bit value to a 16-bit register (request 0xE5, big-endian).
// Returns USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR, sending nothing, unless the
// firmware is 3.20 or a later 3.x.
Uint32 GjUsbCameraLib::writeReg_16_32(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) {
    if (!has_32bit_registers(device_info)) return USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR;
    Uint8 buf[4] = {static_cast<Uint8>(u32Val >> 24), static_cast<Uint8>(u32Val >> 16),
                    static_cast<Uint8>(u32Val >> 8), static_cast<Uint8>(u32Val)};
    Uint32 n = 0;
    return SendVRCommand(0xE5, kOut, dev_value(u32ShipAddr), reg16_index(u32RegAddr), 4, buf, &n);
}

// Reads a 16-bit register's 32-bit value (request 0xE6). Returns
// USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR (nothing sent) on firmware other
// than 3.20 or a later 3.x; the request's failure code with *pu32Val
// untouched; else the board's I2C status byte (0 on success).
Uint32 GjUsbCameraLib::readReg_16_32(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) {
    if (!has_32bit_registers(device_info)) return USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR;
    Uint8 buf[5] = {};
    Uint32 n = 0;
    Uint32 r = SendVRCommand(0xE6, kIn, dev_value(u32ShipAddr), reg16_index(u32RegAddr), 5, buf, &n);
    if (r != USB_CAMERA_NO_ERROR) return r;
    put(pu32Val, (static_cast<Uint32>(buf[0]) << 24) | (static_cast<Uint32>(buf[1]) << 16) |
                     (static_cast<Uint32>(buf[2]) << 8) | buf[3]);
    return buf[4];
}

// Writes a sensor register with the family of the configured register mode
// at the configured sensor address. Returns that write's result, or
// USB_CAMERA_VR_COMMAND_ERROR (nothing sent) for a mode above 4. Any thread.
Uint32 GjUsbCameraLib::writeSensorReg(Uint32 u32RegAddr, Uint32 u32Val) {
    UsbCameraLib* self = this;
    Uint32 dev = m_u32SensorShipAddr;
    switch (static_cast<Uint32>(m_emI2cMode)) {
        case I2C_MODE_8_8: return self->writeReg_8_8(dev, u32RegAddr, u32Val);
        case I2C_MODE_8_16: return self->writeReg_8_16(dev, u32RegAddr, u32Val);
        case I2C_MODE_16_8: return self->writeReg_16_8(dev, u32RegAddr, u32Val);
        case I2C_MODE_16_16: return self->writeReg_16_16(dev, u32RegAddr, u32Val);
        case I2C_MODE_16_32: return self->writeReg_16_32(dev, u32RegAddr, u32Val);
        default: return USB_CAMERA_VR_COMMAND_ERROR;
    }
}

// Reads a sensor register with the family of the configured register mode;
// results as writeSensorReg. Any thread.
Uint32 GjUsbCameraLib::readSensorReg(Uint32 u32RegAddr, Uint32* pu32Val) {
    UsbCameraLib* self = this;
    Uint32 dev = m_u32SensorShipAddr;
    switch (static_cast<Uint32>(m_emI2cMode)) {
        case I2C_MODE_8_8: return self->readReg_8_8(dev, u32RegAddr, pu32Val);
        case I2C_MODE_8_16: return self->readReg_8_16(dev, u32RegAddr, pu32Val);
        case I2C_MODE_16_8: return self->readReg_16_8(dev, u32RegAddr, pu32Val);
        case I2C_MODE_16_16: return self->readReg_16_16(dev, u32RegAddr, pu32Val);
        case I2C_MODE_16_32: return self->readReg_16_32(dev, u32RegAddr, pu32Val);
        default: return USB_CAMERA_VR_COMMAND_ERROR;
    }
}

// Translates a board I2C status on boards whose bcdDevice is above 0x17:
// 6 -> USB_CAMERA_I2C_BIT_ERROR, 7 -> USB_CAMERA_I2C_NACK_ERROR,
// 10 -> USB_CAMERA_I2C_TIMEOUT; any other status, and every status on older
// boards, gives u32RetValIn. Any thread.
Uint32 GjUsbCameraLib::CheckI2cStatus(Uint8 u8Status, Uint32 u32RetValIn) {
    if ((m_u32FirmwareVersion & 0xFFFF) <= 0x17) return u32RetValIn;
    switch (u8Status) {
        case 6: return USB_CAMERA_I2C_BIT_ERROR;
        case 7: return USB_CAMERA_I2C_NACK_ERROR;
        case 10: return USB_CAMERA_I2C_TIMEOUT;
        default: return u32RetValIn;
    }
}

// Reads a 16-bit register's 16-bit value (request 0xE2; 3 bytes with the
// status byte on boards whose bcdDevice is 0x18 or above, 2 before). Returns
// the request status, translated by CheckI2cStatus from the status byte.
// Any thread.
Uint32 GjUsbCameraLib::readReg(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) {
    Uint8 buf[3] = {};
    Uint32 len = (m_u32FirmwareVersion & 0xFFFF) < 0x18 ? 2 : 3;
    Uint32 n = 0;
    Uint32 r = SendVRCommand(0xE2, kIn, dev_value(u32ShipAddr), reg16_index(u32RegAddr), len, buf, &n);
    put(pu32Val, buf[0] * 256u + buf[1]);
    return CheckI2cStatus(buf[2], r);
}

// Writes a 16-bit value to a 16-bit register (request 0xE1, value big-endian
// in 2 bytes). Returns the request status through CheckI2cStatus (a write
// returns no status byte). Any thread.
Uint32 GjUsbCameraLib::writeReg(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) {
    Uint8 buf[2] = {static_cast<Uint8>(u32Val >> 8), static_cast<Uint8>(u32Val)};
    Uint32 n = 0;
    Uint32 r = SendVRCommand(0xE1, kOut, dev_value(u32ShipAddr), reg16_index(u32RegAddr), 2, buf, &n);
    return CheckI2cStatus(0, r);
}
