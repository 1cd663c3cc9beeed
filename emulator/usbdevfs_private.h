/* What the emulated bus's units share (private to emulator/usbdevfs*.cpp):
 * the records of a connection and of a URB in flight, how bulk data reaches
 * a client, and the device mutex as a host ioctl takes it. See usbdevfs.h. */
#ifndef SENVORA_EMU_USBDEVFS_PRIVATE_H
#define SENVORA_EMU_USBDEVFS_PRIVATE_H

#include "usbdevfs.h"

#include <linux/usbdevice_fs.h>
#include <sys/types.h>

namespace senvora_emu {

/* How bulk data reaches a client's buffers. */
enum class Access { Resolve, SameProcess, OtherProcess };

constexpr size_t kUrbSize = sizeof(usbdevfs_urb);
constexpr size_t kUrbBufferOff = offsetof(usbdevfs_urb, buffer);
constexpr unsigned kCaps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                           USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_ZERO_PACKET;

/* usbfs bookkeeping the bus counts per transfer in flight (the kernel's
 * records of the URB and its completion, with the scatter list), and per
 * mapping. */
constexpr uint64_t kUrbBookkeeping = SENVORA_EMU_URB_BOOKKEEPING;
constexpr uint64_t kMapBookkeeping = 64;

/* A usbfs mapping of a connection: at addr in the client, len bytes; view is
 * the bus's own mapping of the same memory for a channel's program (null in
 * the bus's own process, where addr is the memory). The channel owns the
 * view; the controller writes into it only while the entry is listed. */
struct Mapping {
    uint64_t addr = 0;
    size_t len = 0;
    uint8_t* view = nullptr;
    /* The view of n bytes at a in the client, or null when they do not lie
     * here. */
    bool holds(uint64_t a, uint64_t n) const { return a >= addr && n <= len && a - addr <= len - n; }
    uint8_t* lookup(uint64_t a, uint64_t n) const { return view && holds(a, n) ? view + (a - addr) : nullptr; }
};

struct UsbDevice::Client {
    UMockdevIoctlClient* client = nullptr; /* referenced; null for a connection of this process */
    Access access = Access::Resolve;
    pid_t pid = 0;
    uint64_t started = 0;                  /* pid's start time (process_start), from the greeting */
    bool closed = false;                   /* a connection of this process that was closed */
    std::vector<Mapping> maps; /* its usbfs mappings */
    uint32_t claimed = 0; /* interfaces this open of the node holds */
    Channel* chan = nullptr; /* its channel, while it has one (usbdevfs_channel.h) */
};

struct UsbDevice::Urb {
    Client* cl = nullptr;
    UMockdevIoctlData* data = nullptr;     /* the usbdevfs_urb, resolved; referenced (umockdev's clients) */
    uint64_t client_addr = 0;              /* the URB's address in the client */
    uint8_t type = 0;
    uint8_t ep = 0;
    uint64_t buf_addr = 0;                 /* the client's buffer */
    int buf_len = 0;
    size_t filled = 0;                     /* bulk IN: bytes written so far */
    int status = 0;                        /* written back when reaped */
    int actual = 0;
    uint64_t charge = 0;                   /* usbfs memory counted for it */
};

/* The device mutex taken for a host ioctl: counted in host_waiting while the
 * ioctl waits for it, so that the controller lets the host in between two
 * transfers instead of holding the mutex through a whole queue of them. */
class HostLock {
public:
    HostLock(std::mutex& mu, std::atomic<int>& waiting) : mu_(mu)
    {
        waiting.fetch_add(1, std::memory_order_relaxed);
        mu_.lock();
        waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    ~HostLock() { mu_.unlock(); }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    std::mutex& mu_;
};

/* Whether the process of another process's connection has ended
 * (usbdevfs_umockdev.cpp). */
bool ended_elsewhere(pid_t pid, uint64_t started);

/* Hands the preload the entry points of this process's own ioctls for bus
 * (usbdevfs_direct.cpp); false when the preload is not loaded or another bus
 * of this process holds them. */
bool register_direct(UsbBus* bus);
/* Takes them back (bus registered them). */
void unregister_direct();

}  // namespace senvora_emu

#endif
