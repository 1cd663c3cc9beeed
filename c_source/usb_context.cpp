// The libusb context a camera opens its board on: one rule for open, the
// capture pump and close.
#include "usb_context.h"

#include <atomic>

#include "SenvoraLib.h"
#include "log.h"

namespace {
// Read at each open; a camera keeps the mode it was opened with.
std::atomic<bool> g_perCamera{false};
}  // namespace

// See SenvoraLib.h. Process-wide; any thread, no lock.
void Senvora_setUsbContextPerCamera(Uint32 enable) {
    g_perCamera.store(enable != 0, std::memory_order_relaxed);
}

bool usb_context_acquire(GjUsbCameraLib& cam) {
    if (cam.m_ownUsbContext) return cam.m_usbContext != nullptr;
    if (!g_perCamera.load(std::memory_order_relaxed)) {
        libusb_init(NULL);
        return true;
    }
    libusb_context* ctx = nullptr;
    const int r = libusb_init(&ctx);
    cam.m_ownUsbContext = true;
    cam.m_usbContext = r == 0 ? ctx : nullptr;
    if (r != 0)
        SENVORA_ERROR("libusb_init failed (%s): the camera's own USB context could not be created; "
                      "check that the process may open USB devices, or open without "
                      "Senvora_setUsbContextPerCamera", libusb_error_name(r));
    return r == 0;
}

void usb_context_release(GjUsbCameraLib& cam) {
    if (!cam.m_ownUsbContext) {
        libusb_exit(NULL);
        return;
    }
    if (cam.m_usbContext) libusb_exit(cam.m_usbContext);
    cam.m_usbContext = nullptr;
    cam.m_ownUsbContext = false;
}
