/* The emulated USB bus: a umockdev test bed whose device nodes answer the
 * usbdevfs ioctls that libusb sends (claim, URB submission, reaping,
 * discarding), with poll readiness through a FIFO in place of each node.
 *
 * Threads: ioctls are handled on umockdev's worker thread; a ticker thread of
 * the bus re-evaluates readiness at deadlines the device logic asks for
 * (frame pacing, holds). Every device has one mutex that guards its URB
 * queues and its logic; DeviceLogic methods are always called with it held. */
#ifndef SENVORA_EMU_USBDEVFS_H
#define SENVORA_EMU_USBDEVFS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_logic.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace senvora_emu {

/* Private ioctl that the fast preload sends right after opening an emulated
 * node: tells the emulator the client's pid so that bulk data can be written
 * straight into the client's buffers. */
struct HelloArg {
    uint64_t magic;   /* kHelloMagic */
    int64_t pid;      /* the client's getpid() */
    uint64_t cookie;  /* any value; read back to verify access */
};
constexpr uint64_t kHelloMagic = 0x53454E564F454D55ull; /* "SENVOEMU" */
/* _IOW('S', 0x7E, struct HelloArg): type 'S' is not used by usbdevfs ('U'). */
constexpr unsigned long kHelloIoctl = (1ul << 30) | (sizeof(HelloArg) << 16) | ('S' << 8) | 0x7E;

class UsbBus;

/* One emulated device node. */
class UsbDevice {
public:
    UsbDevice(UsbBus* bus, std::unique_ptr<DeviceLogic> logic);
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    /* The device mutex: hold it to touch the logic from outside. */
    std::mutex& mutex() { return mu_; }
    DeviceLogic* logic() { return logic_.get(); }

    /* Re-evaluates poll readiness; call with the mutex held after any outside
     * change that may let bulk data flow. */
    void refresh_locked();
    /* Unplugs: pending bulk URBs complete with -EPROTO (as a kernel fails
     * them), held control URBs with -ENODEV, later ioctls fail with ENODEV,
     * the device leaves the bus. Call without the mutex. Returns false when
     * already unplugged. */
    bool unplug();
    /* Open refusal (see fast_preload.c): mode 0 on the node makes open fail
     * with EACCES. */
    bool set_access(bool allowed);

    uint8_t busnum() const { return busnum_; }
    uint8_t devnum() const { return devnum_; }
    const std::string& devnode() const { return devnode_; }
    uint32_t pending_bulk_locked() const;
    /* Whether unplug() ran; mutex held. */
    bool unplugged_locked() const { return unplugged_; }

private:
    friend class UsbBus;
    struct Urb;
    struct Client;

    static int on_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, void* self);
    bool handle_ioctl(UMockdevIoctlClient* client);
    Client* client_for(UMockdevIoctlClient* c);
    void forget_closed_clients_locked();
    void submit(UMockdevIoctlClient* c, UMockdevIoctlData* arg);
    void reap(UMockdevIoctlClient* c, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* c, UMockdevIoctlData* arg);
    void claim(UMockdevIoctlClient* c, UMockdevIoctlData* arg, bool take);
    void hello(UMockdevIoctlClient* c, UMockdevIoctlData* arg);
    bool fill_bulk(Urb* u, Client* cl);
    void complete_locked(Urb* u);
    void set_ready_locked(bool ready);
    void drop_urb(Urb* u);

    UsbBus* bus_;
    std::unique_ptr<DeviceLogic> logic_;
    std::mutex mu_;
    std::deque<Urb*> pending_;   /* submitted bulk URBs, in submission order */
    std::deque<Urb*> done_;      /* completed URBs, not yet reaped */
    std::deque<Urb*> held_;      /* control URBs the device does not answer */
    std::vector<Client*> clients_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string syspath_;
    std::string devnode_;        /* /dev/bus/usb/BBB/DDD */
    std::string node_file_;      /* the FIFO in the test bed */
    int fifo_fd_ = -1;
    bool fifo_ready_ = true;     /* the FIFO has room (POLLOUT) */
    bool unplugged_ = false;
    uint8_t busnum_ = 0;
    uint8_t devnum_ = 0;
    std::atomic<int64_t> wake_ns_{0};
};

/* Descriptors and identity of a device to add. */
struct DeviceSpec {
    std::vector<uint8_t> descriptors; /* device descriptor, then the whole configuration */
    uint32_t speed = 480;             /* 5000 or 480 */
    uint8_t busnum = 1;
    uint16_t vid = 0, pid = 0, bcd_device = 0;
};

class UsbBus {
public:
    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    bool ok() const { return testbed_ != nullptr; }
    const std::string& root_dir() const { return root_; }
    /* Adds a device at the end of libusb's device list; the bus owns it.
     * Returns null on failure. */
    UsbDevice* add(const DeviceSpec& spec, std::unique_ptr<DeviceLogic> logic);
    /* Asks the ticker to refresh dev at when_ns (CLOCK_MONOTONIC). */
    void wake_at(UsbDevice* dev, int64_t when_ns);
    UMockdevTestbed* testbed() { return testbed_; }

private:
    friend class UsbDevice;
    void ticker();

    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    std::vector<std::unique_ptr<UsbDevice>> devices_;
    unsigned next_port_ = 1;
    uint8_t next_devnum_[256] = {};
    std::mutex tick_mu_;
    std::condition_variable tick_cv_;
    bool tick_stop_ = false;
    bool tick_kick_ = false;
    std::thread ticker_;
};

}  // namespace senvora_emu

#endif
