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

// The five register request families: the write and read requests, the
// value's width (sent big-endian), the register address's width, and what a
// read gives back besides the request's status.
enum class ReadStatus {
    Request,    // the request's status; the value (0 after a failure) always stored
    Usb3Board,  // as Request, but a successful read on a USB 3 board gives the board's I2C status byte
    Board,      // the board's I2C status byte after the value; a failure leaves the value untouched
};
struct RegisterFamily {
    Uint8 write_request, read_request;
    Uint8 value_bytes;  // 1, 2 or 4
    bool wide_index;    // a 16-bit register address (else 8-bit, in the index's high byte)
    bool needs_32bit;   // only on USB firmware 3.20 or a later 3.x
    ReadStatus status;
};
constexpr RegisterFamily kFamily8_8{0xD7, 0xD6, 1, false, false, ReadStatus::Usb3Board};
constexpr RegisterFamily kFamily8_16{0xD5, 0xD4, 2, false, false, ReadStatus::Request};
constexpr RegisterFamily kFamily16_8{0xE0, 0xDF, 1, true, false, ReadStatus::Request};
constexpr RegisterFamily kFamily16_16{0xE1, 0xE2, 2, true, false, ReadStatus::Request};
constexpr RegisterFamily kFamily16_32{0xE5, 0xE6, 4, true, true, ReadStatus::Board};

// Each family member sends one vendor request. Writes return the request's
// status: 0, USB_CAMERA_USB_CREATE_ERROR (not open),
// USB_CAMERA_VR_COMMAND_ERROR (bus failure), or, for a 32-bit family on other
// firmware, USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR with nothing sent. Reads
// zero their reply buffer first; what they return is the family's
// ReadStatus. Any thread.
static Uint32 write_family(GjUsbCameraLib& cam, const RegisterFamily& f, Uint32 u32ShipAddr, Uint32 u32RegAddr,
                           Uint32 u32Val) {
    if (f.needs_32bit && !has_32bit_registers(cam.device_info)) return USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR;
    Uint8 buf[4];
    for (Uint8 i = 0; i < f.value_bytes; ++i) buf[i] = static_cast<Uint8>(u32Val >> (8 * (f.value_bytes - 1 - i)));
    Uint32 n = 0;
    return cam.SendVRCommand(f.write_request, kOut, dev_value(u32ShipAddr),
                         f.wide_index ? reg16_index(u32RegAddr) : reg8_index(u32RegAddr), f.value_bytes, buf, &n);
}

static Uint32 read_family(GjUsbCameraLib& cam, const RegisterFamily& f, Uint32 u32ShipAddr, Uint32 u32RegAddr,
                          Uint32* pu32Val) {
    if (f.needs_32bit && !has_32bit_registers(cam.device_info)) return USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR;
    Uint8 buf[5] = {};  // the value, then the board's status byte
    Uint32 n = 0;
    const Uint32 r = cam.SendVRCommand(f.read_request, kIn, dev_value(u32ShipAddr),
                                   f.wide_index ? reg16_index(u32RegAddr) : reg8_index(u32RegAddr),
                                   static_cast<Uint16>(f.value_bytes + 1), buf, &n);
    if (f.status == ReadStatus::Board && r != USB_CAMERA_NO_ERROR) return r;
    Uint32 v = 0;
    for (Uint8 i = 0; i < f.value_bytes; ++i) v = (v << 8) | buf[i];
    put(pu32Val, v);
    if (f.status == ReadStatus::Board) return buf[f.value_bytes];
    if (f.status == ReadStatus::Usb3Board && r == USB_CAMERA_NO_ERROR && cam.device_info.usb_info.device_type == 3)
        return buf[f.value_bytes];
    return r;
}

// The documented members, one family each (requests in the table above).
Uint32 GjUsbCameraLib::writeReg_8_8(Uint32 a, Uint32 r, Uint32 v) { return write_family(*this, kFamily8_8, a, r, v); }
Uint32 GjUsbCameraLib::readReg_8_8(Uint32 a, Uint32 r, Uint32* v) { return read_family(*this, kFamily8_8, a, r, v); }
Uint32 GjUsbCameraLib::writeReg_8_16(Uint32 a, Uint32 r, Uint32 v) { return write_family(*this, kFamily8_16, a, r, v); }
Uint32 GjUsbCameraLib::readReg_8_16(Uint32 a, Uint32 r, Uint32* v) { return read_family(*this, kFamily8_16, a, r, v); }
Uint32 GjUsbCameraLib::writeReg_16_8(Uint32 a, Uint32 r, Uint32 v) { return write_family(*this, kFamily16_8, a, r, v); }
Uint32 GjUsbCameraLib::readReg_16_8(Uint32 a, Uint32 r, Uint32* v) { return read_family(*this, kFamily16_8, a, r, v); }
Uint32 GjUsbCameraLib::writeReg_16_16(Uint32 a, Uint32 r, Uint32 v) { return write_family(*this, kFamily16_16, a, r, v); }
Uint32 GjUsbCameraLib::readReg_16_16(Uint32 a, Uint32 r, Uint32* v) { return read_family(*this, kFamily16_16, a, r, v); }
Uint32 GjUsbCameraLib::writeReg_16_32(Uint32 a, Uint32 r, Uint32 v) { return write_family(*this, kFamily16_32, a, r, v); }
Uint32 GjUsbCameraLib::readReg_16_32(Uint32 a, Uint32 r, Uint32* v) { return read_family(*this, kFamily16_32, a, r, v); }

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
