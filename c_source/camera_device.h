/* Internal helpers shared by the open/close and discovery units: the single
 * release path of a board's libusb device handle and driver-info record. */
#ifndef SENVORA_CAMERA_DEVICE_H
#define SENVORA_CAMERA_DEVICE_H

#include "GjUsbCameraLib.h"

/* Releases interface 0 (result ignored) and closes the device handle held in
 * the driver-info record, then clears the record's handle. A null record or a
 * record without handle is left as it is. Caller's thread. */
void senvora_close_device_handle(USB2DriverInfo* pstDriverInfo);

/* Closes the camera's device handle (as above), frees its driver-info record,
 * sets m_vdDriverInfo to null and clears device_open_Flag. Safe on a camera
 * that holds neither. Caller's thread; must not overlap other calls. */
void senvora_release_device(GjUsbCameraLib& cam);

#endif
