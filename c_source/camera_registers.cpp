#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::writeReg_8_8(Uint32, Uint32, Uint32) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::readReg_8_8(Uint32, Uint32, Uint32*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::writeReg_8_16(Uint32, Uint32, Uint32) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::readReg_8_16(Uint32, Uint32, Uint32*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::writeReg_16_8(Uint32, Uint32, Uint32) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::readReg_16_8(Uint32, Uint32, Uint32*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::writeReg_16_16(Uint32, Uint32, Uint32) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::readReg_16_16(Uint32, Uint32, Uint32*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::writeReg_16_32(Uint32, Uint32, Uint32) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::readReg_16_32(Uint32, Uint32, Uint32*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::writeSensorReg(Uint32, Uint32) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::readSensorReg(Uint32, Uint32*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::writeReg(Uint32, Uint32, Uint32) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::readReg(Uint32, Uint32, Uint32*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::CheckI2cStatus(Uint8, Uint32 r) { return r; }
