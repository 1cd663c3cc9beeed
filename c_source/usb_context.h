/* Which libusb context a camera's device and events live on: libusb's
 * default context, shared by every camera (as the library always did), or,
 * once Senvora_setUsbContextPerCamera(1) has been called, a context of the
 * camera's own, so that cameras pumped on different threads do not take
 * turns at one event loop. */
#ifndef SENVORA_USB_CONTEXT_H
#define SENVORA_USB_CONTEXT_H

#include "GjUsbCameraLib.h"

/* Takes the context reference of an open: libusb_init on the default
 * context, or (per-camera mode, decided here) a new context of the camera's
 * own, kept until close (a second open before close keeps the same one).
 * Returns false when the camera's own context cannot be created; the
 * default context's libusb_init result is ignored, as before. Caller's
 * thread; must not overlap other calls on the camera. */
bool usb_context_acquire(GjUsbCameraLib& cam);

/* The context to enumerate on and to handle the camera's events on: null
 * for libusb's default context. Any thread. */
inline libusb_context* usb_context_of(const GjUsbCameraLib& cam) { return cam.usbContext(); }

/* Releases what usb_context_acquire took (close; also after a failed open
 * or none at all, where it releases the default context's reference as
 * close always has). Caller's thread; must not overlap other calls. */
void usb_context_release(GjUsbCameraLib& cam);

#endif
