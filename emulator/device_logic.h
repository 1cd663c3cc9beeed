/* What a device on a USB bus does, seen from the bus: control transfers and
 * bulk IN data. The board model (board.h) implements it; the emulated bus
 * (usbdevfs.h) and the USB gadget (gadget/) drive it. No USB, no threads:
 * the caller serialises every call. */
#ifndef SENVORA_EMU_DEVICE_LOGIC_H
#define SENVORA_EMU_DEVICE_LOGIC_H

#include <cstddef>
#include <cstdint>

namespace senvora_emu {

/* DeviceLogic::control result: no answer to this control transfer. */
constexpr int kControlHold = 1;

/* Where the bytes of a bulk IN URB go. */
class BulkSink {
public:
    virtual ~BulkSink() = default;
    /* Copies len bytes to offset off of the URB's buffer; false on failure. */
    virtual bool write(size_t off, const uint8_t* src, size_t len) = 0;
    /* Direct pointer to the URB's buffer when it lies in this process (the
     * logic may then generate into it); null otherwise. */
    virtual uint8_t* direct() = 0;
};

/* What a device does; implemented by the board and by plain devices. */
class DeviceLogic {
public:
    virtual ~DeviceLogic() = default;
    /* A control transfer: setup is the 8-byte setup packet, data holds wLength
     * bytes (host data for OUT, to be filled for IN). Sets *actual to the data
     * bytes moved. Returns 0, a negative errno (-EPIPE: stall), or
     * kControlHold: the device never answers, the URB stays pending until the
     * host discards it (its timeout) or the device is unplugged. */
    virtual int control(const uint8_t* setup, uint8_t* data, uint32_t* actual) = 0;
    /* Whether a bulk IN URB on endpoint ep could be completed now (now_ns:
     * CLOCK_MONOTONIC). When not, *wake_ns may be set to when it may become
     * possible (0: only after an outside event). */
    virtual bool bulk_ready(uint8_t ep, int64_t now_ns, int64_t* wake_ns) = 0;
    /* Goes on filling one bulk IN URB of cap bytes through sink; *filled
     * holds the bytes already in it and is advanced. Returns 0 when the URB
     * completes (buffer full or a short packet), a negative errno when it
     * completes with that status, or 1 when it stays pending (partly filled
     * or not at all) until more data can be sent. */
    virtual int bulk_fill(uint8_t ep, BulkSink& sink, size_t cap, size_t* filled) = 0;
    /* The host gave back (discarded) every bulk URB: it stopped reading. */
    virtual void bulk_idle(uint8_t ep) { (void)ep; }
    /* Counts for the stream state. */
    virtual void bulk_pending(uint32_t n) { (void)n; }
};

/* CLOCK_MONOTONIC in nanoseconds. */
int64_t mono_ns();

}  // namespace senvora_emu

#endif
