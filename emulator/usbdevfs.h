/* The emulated USB bus: a umockdev test bed whose device nodes answer the
 * usbdevfs ioctls that libusb sends (claim, URB submission, reaping,
 * discarding, usbfs memory mapping), with poll readiness through a FIFO in
 * place of each node.
 *
 * Threads: the ioctls of the process that owns the bus run on the calling
 * thread, handed over by the emulator's preload (preload_abi.h), as the
 * kernel runs an ioctl; those of other processes on umockdev's worker
 * thread. Each device has a thread of its own, its controller, that fills
 * the pending bulk URBs while the host does other things, so that reaping
 * only collects what is done and boards served at once do not wait for one
 * another. A ticker thread of the bus re-evaluates readiness at deadlines the
 * device logic asks for (frame pacing, holds). Every device has one mutex
 * that guards its URB queues and its logic; DeviceLogic methods are always
 * called with it held.
 *
 * usbfs memory: as the kernel, the bus counts the memory of the transfers in
 * flight (their buffers, unless they lie in mapped usbfs memory, plus some
 * bookkeeping) and of the mapped usbfs memory against one limit, 16 MiB by
 * default (usbfs_memory_mb); a submission or a mapping past it fails with
 * ENOMEM. */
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
#include "preload_abi.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace senvora_emu {

/* Private ioctl that the fast preload sends right after opening an emulated
 * node of another process's bus: tells the emulator the client's pid so that
 * bulk data can be written straight into the client's buffers. */
using HelloArg = senvora_emu_hello;
constexpr uint64_t kHelloMagic = SENVORA_EMU_HELLO_MAGIC;
constexpr unsigned long kHelloIoctl = SENVORA_EMU_HELLO;

/* The kernel's default usbfs memory limit (usbcore.usbfs_memory_mb = 16). */
constexpr uint64_t kDefaultUsbfsLimit = 16ull << 20;

class UsbBus;
class Channel;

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

    /* The ioctls of this process (preload_abi.h): a connection per open,
     * an ioctl on it (result, or -1 with *err), a usbfs mapping (0 or an
     * errno), its end, the close. Any thread; take the mutex themselves. */
    void* attach_direct();
    int direct_ioctl(void* conn, unsigned long req, void* arg, int* err);
    int map_direct(void* conn, void* addr, size_t len);
    void unmap_direct(void* conn, void* addr, size_t len);
    void detach_direct(void* conn);

private:
    friend class UsbBus;
    friend class Channel;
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
    int claim_locked(Client* cl, unsigned int ifnum, bool take);
    bool connected(const Client* cl) const;
    void hello(UMockdevIoctlClient* c, UMockdevIoctlData* arg);
    void open_channel(UMockdevIoctlClient* c, UMockdevIoctlData* arg);
    void complete_locked(Urb* u);
    int device_ioctl_locked(Client* cl, unsigned long req);
    int queue_urb_locked(Urb* u, uint8_t* setup);
    bool reap_direct_fast(Client* cl, void* arg, int* r);
    int discard_locked(Client* cl, uint64_t addr);
    void drop_client_locked(Client* cl);
    void set_ready_locked(bool ready); /* done_mu_ held */
    void drop_urb(Urb* u);
    /* The controller and the fill of bulk transfers (usbdevfs_controller.cpp). */
    Urb* take_done_locked(Client* cl);
    bool fill_bulk(Urb* u, Client* cl);
    bool filled_elsewhere(const Client* cl) const;
    void controller();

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
    /* done_ and the FIFO's readiness are also guarded by done_mu_ (taken
     * after mu_), so that a reap of this process's connections can take a
     * finished URB without waiting for mu_, which the controller holds
     * while it fills a transfer (a kernel's reap never waits for a DMA). */
    std::mutex done_mu_;
    std::atomic<int> resolve_clients_{0}; /* clients whose URBs their reap fills */
    std::atomic<bool> unplugged_{false};
    uint8_t busnum_ = 0;
    uint8_t devnum_ = 0;
    std::atomic<int64_t> wake_ns_{0};
    /* The controller thread: fills pending bulk URBs of clients whose memory
     * it can write outside their ioctls. */
    std::condition_variable fill_cv_;
    bool fill_stop_ = false;
    std::thread controller_;
    std::atomic<int> host_waiting_{0}; /* host ioctls waiting for mu_ */
    /* Channels of connections of other processes (usbdevfs_channel.h). */
    std::vector<std::unique_ptr<Channel>> channels_;
    unsigned next_channel_ = 0;
};

/* Descriptors and identity of a device to add. */
struct DeviceSpec {
    std::vector<uint8_t> descriptors; /* device descriptor, then the whole configuration */
    uint32_t speed = 480;             /* 5000 or 480 */
    uint8_t busnum = 1;
    uint16_t vid = 0, pid = 0, bcd_device = 0;
    bool refused = false;             /* the node comes with mode 0, as a udev rule that refuses makes it */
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

    /* The usbfs memory limit in bytes (0: none), and what is counted now.
     * Any thread. */
    void set_usbfs_limit(uint64_t bytes) { __atomic_store_n(&usbfs_->limit, bytes, __ATOMIC_SEQ_CST); }
    uint64_t usbfs_limit() const { return __atomic_load_n(&usbfs_->limit, __ATOMIC_SEQ_CST); }
    uint64_t usbfs_used() const { return __atomic_load_n(&usbfs_->used, __ATOMIC_SEQ_CST); }
    /* Whether usbfs memory may be mapped at all (a kernel without usbfs mmap
     * refuses with ENODEV). */
    void set_usbfs_mmap(bool allowed) { usbfs_mmap_.store(allowed); }
    bool usbfs_mmap() const { return usbfs_mmap_.load(); }
    /* Counts n bytes; false (nothing counted) when that passes the limit. */
    bool usbfs_charge(uint64_t n);
    void usbfs_uncharge(uint64_t n) { __atomic_fetch_sub(&usbfs_->used, n, __ATOMIC_SEQ_CST); }
    /* The file that holds the count, for the programs of channels (empty
     * when the count could not be shared). */
    const std::string& usbfs_path() const { return usbfs_path_; }
    /* The device whose node is devnode (/dev/bus/usb/BBB/DDD), or null. */
    UsbDevice* device_at(const char* devnode);

private:
    friend class UsbDevice;
    void ticker();
    void share_usbfs_count();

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
    /* The usbfs count: in a shared page of the bus's directory, so that the
     * programs of channels count their submissions (preload_abi.h), else in
     * usbfs_local_. */
    senvora_emu_usbfs usbfs_local_{sizeof(senvora_emu_usbfs), 1, kDefaultUsbfsLimit, 0};
    senvora_emu_usbfs* usbfs_ = &usbfs_local_;
    std::string usbfs_path_;
    std::atomic<bool> usbfs_mmap_{true};
    bool registered_ = false; /* with the preload */
};

}  // namespace senvora_emu

#endif
