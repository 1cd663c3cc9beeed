#include "GjUsbCameraLib.h"
// placeholder: to be implemented
Uint32 GjUsbCameraLib::open(SenvoraCfg*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::open(SenvoraCfg*, Uint32) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::close() { return 0; }
Uint32 GjUsbCameraLib::getSensorCfg(SenvoraCfg*) { return 0; }
Uint32 GjUsbCameraLib::getUsbType(Uint8*, Uint8*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::setCamCfg(SenvoraCfg*) { return USB_CAMERA_USB_CREATE_ERROR; }
Uint32 GjUsbCameraLib::InitUsbContext(Int32, void*, Uint8&, Uint8, const Int8*) { return 0; }
Uint32 GjUsbCameraLib::InitCameraPara(SenvoraCfg*) { return 0; }
Uint32 GjUsbCameraLib::InitVideoBuff() { return 0; }
Uint32 GjUsbCameraLib::USB_GetBufferSize(Uint32 s) { return s; }
void GjUsbCameraLib::GetDeviceInfo() {}
bool GjUsbCameraLib::detectCpld() { return false; }
libusb_device_handle* GjUsbCameraLib::NewCyUSBDevice(USB2DriverInfo*) { return nullptr; }
void printUSBVersion(uint16_t) {}
USB_ID_T senvora_usb_ids[4] = {};
uint32_t senvora_usb_ids_num = 4;
