/* Internal helpers shared by the open/close, discovery and capture units: the
 * accepted-board test, the device handle, and the single release path of a
 * board's libusb device handle and driver-info record. */
#ifndef SENVORA_CAMERA_DEVICE_H
#define SENVORA_CAMERA_DEVICE_H

#include "GjUsbCameraLib.h"
#include "board_table.h"


/* The open libusb device handle of the camera's driver-info record, or null. */
inline libusb_device_handle* senvora_device_handle(const GjUsbCameraLib& cam) {
    const USB2DriverInfo* info = static_cast<const USB2DriverInfo*>(cam.m_vdDriverInfo);
    return info ? static_cast<libusb_device_handle*>(info->USB_handle) : nullptr;
}

/* Releases interface 0 (result ignored) and closes the device handle held in
 * the driver-info record, then clears the record's handle. A null record or a
 * record without handle is left as it is. Caller's thread. */
void senvora_close_device_handle(USB2DriverInfo* pstDriverInfo);

/* Closes the camera's device handle (as above), frees its driver-info record,
 * sets m_vdDriverInfo to null and clears device_open_Flag. Safe on a camera
 * that holds neither. Caller's thread; must not overlap other calls. */
void senvora_release_device(GjUsbCameraLib& cam);

#endif
