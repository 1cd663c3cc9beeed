/* A USB device controller seen through the kernel's raw_gadget interface
 * (/dev/raw-gadget): one object per bound controller, each call one ioctl.
 *
 * Blocking calls (fetch_event, ep0 and endpoint transfers) return -EINTR
 * when a signal without SA_RESTART reaches the calling thread; raw_gadget
 * then takes the request back from the controller. Calls may come from
 * different threads (the control loop and the bulk writer) as raw_gadget
 * allows. */
#ifndef SENVORA_GADGET_RAW_GADGET_H
#define SENVORA_GADGET_RAW_GADGET_H

#include <cstddef>
#include <cstdint>
#include <string>

struct usb_raw_ep_io;

namespace senvora_gadget {

/* The memory of one endpoint transfer: the ioctl's record and up to cap
 * data bytes after it, filled in place. */
class EpBuffer {
public:
    explicit EpBuffer(size_t cap);
    ~EpBuffer();
    EpBuffer(const EpBuffer&) = delete;
    EpBuffer& operator=(const EpBuffer&) = delete;
    uint8_t* data();
    size_t capacity() const { return cap_; }
    usb_raw_ep_io* record() { return io_; }

private:
    size_t cap_;
    usb_raw_ep_io* io_;
};

/* The events the control loop handles. */
enum class Event { Connect, Control, Other };

class RawGadget {
public:
    RawGadget() = default;
    ~RawGadget();
    RawGadget(const RawGadget&) = delete;
    RawGadget& operator=(const RawGadget&) = delete;

    /* Opens /dev/raw-gadget and binds to controller `device` of driver
     * `driver` (e.g. dummy_udc, dummy_udc.0) at `speed` (a USB_SPEED_*
     * value), then starts it. Returns 0 or a negative errno; *what names
     * the step that failed. */
    int start(const std::string& driver, const std::string& device, int speed, const char** what);
    /* Closes the file: the kernel unbinds, the host sees a disconnect. */
    void stop();
    bool open() const { return fd_ >= 0; }

    /* Waits for the next event; for Control, *setup receives the 8-byte
     * setup packet. 0 or a negative errno. */
    int fetch_event(Event* ev, uint8_t setup[8]);
    /* Data stage (and status) of the pending control request: IN sends len
     * bytes, OUT receives up to len bytes (0: status only). Returns the bytes
     * moved or a negative errno. */
    int ep0_write(const uint8_t* data, size_t len);
    int ep0_read(uint8_t* data, size_t len);
    /* Stalls the pending control request. 0 or a negative errno. */
    int ep0_stall();
    /* Enables an endpoint; returns its handle (>= 0) or a negative errno. */
    int ep_enable(const uint8_t desc[7]);
    /* Sends the first len bytes of buf on endpoint handle ep, ending with a
     * zero-length packet when zlp is set; returns the bytes sent or a
     * negative errno. */
    int ep_write(int ep, EpBuffer& buf, size_t len, bool zlp);
    /* Tells the controller the configuration is set; 0 or a negative errno. */
    int configure();
    /* Whether raw_gadget still runs the device (false after a failure that
     * only a new start() mends). */
    bool running();

private:
    int fd_ = -1;
};

}  // namespace senvora_gadget

#endif
