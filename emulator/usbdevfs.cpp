/* The emulated USB bus: umockdev test bed, usbdevfs ioctl handling, URB
 * queues and FIFO-based poll readiness. See usbdevfs.h. */
#include "usbdevfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <umockdev.h>

namespace senvora_emu {

namespace {

/* How bulk data reaches a client's buffers. */
enum class Access { Resolve, SameProcess, OtherProcess };

constexpr size_t kUrbSize = sizeof(usbdevfs_urb);
constexpr size_t kUrbBufferOff = offsetof(usbdevfs_urb, buffer);
constexpr unsigned kCaps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                           USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_ZERO_PACKET;

usbdevfs_urb* urb_of(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

std::string hex(const std::vector<uint8_t>& v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(v.size() * 2);
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace

struct UsbDevice::Client {
    UMockdevIoctlClient* client = nullptr; /* referenced */
    Access access = Access::Resolve;
    pid_t pid = 0;
    uint32_t claimed = 0; /* interfaces this open of the node holds */
};

struct UsbDevice::Urb {
    Client* cl = nullptr;
    UMockdevIoctlData* data = nullptr;     /* the usbdevfs_urb, resolved; referenced */
    uint64_t client_addr = 0;              /* the URB's address in the client */
    uint8_t type = 0;
    uint8_t ep = 0;
    uint64_t buf_addr = 0;                 /* the client's buffer */
    int buf_len = 0;
    size_t filled = 0;                     /* bulk IN: bytes written so far */
};

/* A bulk sink for one URB. */
namespace {
class UrbSink : public BulkSink {
public:
    UrbSink(Access a, pid_t pid, uint64_t addr, size_t len, uint8_t* local)
        : access_(a), pid_(pid), addr_(addr), len_(len), local_(local)
    {
    }
    bool write(size_t off, const uint8_t* src, size_t n) override
    {
        if (off > len_ || n > len_ - off)
            return false;
        if (n == 0)
            return true;
        switch (access_) {
        case Access::SameProcess:
#if !defined(__SANITIZE_THREAD__)
            memcpy(reinterpret_cast<uint8_t*>(addr_) + off, src, n);
            return true;
#else
            /* The host reads the buffer after the reap ioctl's answer arrives on
             * umockdev's socket; its preload receives that answer with libc's
             * recv directly, past TSan's interceptors, so TSan cannot see the
             * ordering and would report the copy as a race. The kernel's copy
             * is outside TSan's view and equally ordered. */
            [[fallthrough]];
#endif
        case Access::OtherProcess: {
            iovec l{const_cast<uint8_t*>(src), n};
            iovec r{reinterpret_cast<void*>(addr_ + off), n};
            return process_vm_writev(pid_, &l, 1, &r, 1, 0) == ssize_t(n);
        }
        case Access::Resolve:
            if (!local_)
                return false;
            memcpy(local_ + off, src, n);
            return true;
        }
        return false;
    }
    uint8_t* direct() override
    {
        if (access_ == Access::SameProcess)
            return reinterpret_cast<uint8_t*>(addr_);
        return local_;
    }

private:
    Access access_;
    pid_t pid_;
    uint64_t addr_;
    size_t len_;
    uint8_t* local_;
};
}  // namespace

/* ---------------------------------------------------------------- device */

/* Creates a device around its logic; the bus adds it to the test bed. */
UsbDevice::UsbDevice(UsbBus* bus, std::unique_ptr<DeviceLogic> logic)
    : bus_(bus), logic_(std::move(logic))
{
}

/* Releases URBs, clients, the handler and the FIFO. Runs after the test bed's
 * worker has stopped (UsbBus destructor). */
UsbDevice::~UsbDevice()
{
    for (Urb* u : pending_)
        drop_urb(u);
    for (Urb* u : done_)
        drop_urb(u);
    for (Urb* u : held_)
        drop_urb(u);
    for (Client* c : clients_) {
        g_object_unref(c->client);
        delete c;
    }
    if (handler_)
        g_object_unref(handler_);
    if (fifo_fd_ >= 0)
        close(fifo_fd_);
}

/* Frees one URB record (not the client's URB). */
void UsbDevice::drop_urb(Urb* u)
{
    if (u->data)
        g_object_unref(u->data);
    delete u;
}

uint32_t UsbDevice::pending_bulk_locked() const { return uint32_t(pending_.size()); }

/* Sets the FIFO so that poll reports POLLOUT exactly when ready: a full FIFO
 * is not writable, one with a page drained is. Mutex held. */
void UsbDevice::set_ready_locked(bool ready)
{
    if (fifo_fd_ < 0 || ready == fifo_ready_)
        return;
    char page[4096] = {};  /* scratch; devices refresh on different threads */
    if (ready) {
        /* One page out frees one pipe slot: the node reports POLLOUT. */
        if (read(fifo_fd_, page, sizeof page) < 0) {
        }
    } else {
        /* Page writes until every slot is taken: no POLLOUT. */
        while (write(fifo_fd_, page, sizeof page) > 0) {
        }
    }
    fifo_ready_ = ready;
}

/* Re-evaluates readiness: ready when a URB can be reaped or a pending bulk
 * URB can be filled now. Schedules the ticker for the logic's next deadline.
 * Mutex held. */
void UsbDevice::refresh_locked()
{
    bool ready = !done_.empty();
    int64_t wake = 0;
    if (!ready && !pending_.empty() && !unplugged_) {
        const int64_t now = mono_ns();
        ready = logic_->bulk_ready(pending_.front()->ep, now, &wake);
    }
    set_ready_locked(ready);
    if (!ready && wake > 0)
        bus_->wake_at(this, wake);
}

/* The client record of an ioctl connection, created at its first ioctl
 * (when the records of closed connections go). Mutex held. */
UsbDevice::Client* UsbDevice::client_for(UMockdevIoctlClient* c)
{
    for (Client* cl : clients_)
        if (cl->client == c)
            return cl;
    forget_closed_clients_locked();
    Client* cl = new Client;
    cl->client = c;
    g_object_ref(c);
    clients_.push_back(cl);
    return cl;
}

/* Releases the records of connections that closed (every open of the node
 * is one), with any URB they left behind: nobody can reap those, and a bulk
 * URB left at the head of the queue would block every later reader. Keeps a
 * program that opens and closes the board over and over from growing the
 * emulator. Mutex held. */
void UsbDevice::forget_closed_clients_locked()
{
    const size_t pending = pending_.size();
    uint8_t ep = 0;
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client* cl = *it;
        if (umockdev_ioctl_client_get_connected(cl->client)) {
            ++it;
            continue;
        }
        for (std::deque<Urb*>* q : {&pending_, &done_, &held_})
            for (auto u = q->begin(); u != q->end();) {
                if ((*u)->cl != cl) {
                    ++u;
                    continue;
                }
                if (q == &pending_)
                    ep = (*u)->ep;
                drop_urb(*u);
                u = q->erase(u);
            }
        g_object_unref(cl->client);
        delete cl;
        it = clients_.erase(it);
    }
    if (pending_.size() != pending) {
        logic_->bulk_pending(uint32_t(pending_.size()));
        if (pending_.empty())
            logic_->bulk_idle(ep);
    }
}

int UsbDevice::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    return static_cast<UsbDevice*>(self)->handle_ioctl(client) ? TRUE : FALSE;
}

/* Answers one usbdevfs ioctl of a client (umockdev worker thread). Returns
 * true: every request is handled here (unknown ones with ENOTTY). */
bool UsbDevice::handle_ioctl(UMockdevIoctlClient* client)
{
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(mu_);

    if (req == kHelloIoctl) {
        hello(client, arg);
        return true;
    }
    if (req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB) {
        reap(client, arg);
        return true;
    }
    if (req == USBDEVFS_DISCARDURB) {
        discard(client, arg);
        return true;
    }
    if (unplugged_) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
        GError* err = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &err);
        if (!d) {
            g_clear_error(&err);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        uint32_t caps = kCaps;
        memcpy(d->data, &caps, sizeof caps);
        g_object_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_SUBMITURB:
        submit(client, arg);
        return true;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        claim(client, arg, req == USBDEVFS_CLAIMINTERFACE);
        return true;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    case USBDEVFS_GETDRIVER:
        /* No kernel driver is bound to the interface. */
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return true;
    case USBDEVFS_GET_SPEED: {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return true;
    }
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return true;
    }
}

/* The fast preload's greeting: records the client's pid and checks that its
 * memory can be written directly. Completes with 0 either way. */
void UsbDevice::hello(UMockdevIoctlClient* c, UMockdevIoctlData* arg)
{
    Client* cl = client_for(c);
    GError* err = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(HelloArg), &err);
    if (!d) {
        g_clear_error(&err);
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    HelloArg h;
    memcpy(&h, d->data, sizeof h);
    const uint64_t addr = d->client_addr;
    g_object_unref(d);
    if (h.magic == kHelloMagic && h.pid > 0) {
        HelloArg back{};
        iovec l{&back, sizeof back};
        iovec r{reinterpret_cast<void*>(addr), sizeof back};
        if (process_vm_readv(pid_t(h.pid), &l, 1, &r, 1, 0) == ssize_t(sizeof back) &&
            memcmp(&back, &h, sizeof h) == 0) {
            cl->pid = pid_t(h.pid);
            cl->access = cl->pid == getpid() ? Access::SameProcess : Access::OtherProcess;
        }
    }
    umockdev_ioctl_client_complete(c, 0, 0);
}

/* CLAIMINTERFACE / RELEASEINTERFACE, as usbfs keeps them: per open of the
 * node (a client), interfaces 0..31. A claim of an interface that another
 * open client holds fails with EBUSY (libusb: LIBUSB_ERROR_BUSY), whichever
 * process that client is in; claiming one's own again succeeds. Releasing an
 * interface the client does not hold fails with EINVAL. A client's claims end
 * when its connection closes. */
void UsbDevice::claim(UMockdevIoctlClient* c, UMockdevIoctlData* arg, bool take)
{
    Client* cl = client_for(c);
    GError* err = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), &err);
    if (!d) {
        g_clear_error(&err);
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    unsigned int ifnum = 0;
    memcpy(&ifnum, d->data, sizeof ifnum);
    g_object_unref(d);
    if (ifnum >= 32) {
        umockdev_ioctl_client_complete(c, -1, EINVAL);
        return;
    }
    const uint32_t bit = 1u << ifnum;
    if (!take) {
        const bool held = (cl->claimed & bit) != 0;
        cl->claimed &= ~bit;
        umockdev_ioctl_client_complete(c, held ? 0 : -1, held ? 0 : EINVAL);
        return;
    }
    for (Client* other : clients_)
        if (other != cl && (other->claimed & bit) && umockdev_ioctl_client_get_connected(other->client)) {
            umockdev_ioctl_client_complete(c, -1, EBUSY);
            return;
        }
    cl->claimed |= bit;
    umockdev_ioctl_client_complete(c, 0, 0);
}

/* SUBMITURB: control URBs are answered at once (or held unanswered when
 * the logic says so); bulk IN URBs queue until the stream fills them. */
void UsbDevice::submit(UMockdevIoctlClient* c, UMockdevIoctlData* arg)
{
    Client* cl = client_for(c);
    GError* err = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, kUrbSize, &err);
    if (!d) {
        g_clear_error(&err);
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    usbdevfs_urb* uu = urb_of(d);
    Urb* u = new Urb;
    u->cl = cl;
    u->data = d; /* resolve gave us a reference */
    u->client_addr = d->client_addr;
    u->type = uu->type;
    u->ep = uu->endpoint;
    u->buf_addr = reinterpret_cast<uint64_t>(uu->buffer);
    u->buf_len = uu->buffer_length;

    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (u->buf_len < 8) {
            drop_urb(u);
            umockdev_ioctl_client_complete(c, -1, EINVAL);
            return;
        }
        UMockdevIoctlData* b = umockdev_ioctl_data_resolve(d, kUrbBufferOff, size_t(u->buf_len), &err);
        if (!b) {
            g_clear_error(&err);
            drop_urb(u);
            umockdev_ioctl_client_complete(c, -1, EFAULT);
            return;
        }
        uint8_t* setup = b->data;
        g_object_unref(b); /* the URB data keeps it as a child */
        uint16_t wlength = uint16_t(setup[6] | (setup[7] << 8));
        if (size_t(wlength) + 8 > size_t(u->buf_len)) {
            drop_urb(u);
            umockdev_ioctl_client_complete(c, -1, EINVAL);
            return;
        }
        uint32_t actual = 0;
        int st = logic_->control(setup, setup + 8, &actual);
        if (st == kControlHold) {
            /* No answer: the host's timeout discards it. */
            held_.push_back(u);
            umockdev_ioctl_client_complete(c, 0, 0);
            return;
        }
        uu = urb_of(d);
        uu->status = st;
        uu->actual_length = st == 0 ? int(actual) : 0;
        done_.push_back(u);
        umockdev_ioctl_client_complete(c, 0, 0);
        refresh_locked();
        return;
    }
    if (u->type == USBDEVFS_URB_TYPE_BULK && (u->ep & 0x80)) {
        pending_.push_back(u);
        logic_->bulk_pending(uint32_t(pending_.size()));
        umockdev_ioctl_client_complete(c, 0, 0);
        refresh_locked();
        return;
    }
    /* Other URB types and OUT endpoints: the boards have none. */
    drop_urb(u);
    umockdev_ioctl_client_complete(c, -1, EINVAL);
}

/* Fills bulk URB u (head of pending_) from the logic. Returns true when it
 * completed (moved to done_ by the caller), false when it stays pending.
 * Only called inside an ioctl of u's client, so that the Resolve access can
 * transfer memory. */
bool UsbDevice::fill_bulk(Urb* u, Client* cl)
{
    UMockdevIoctlData* local = nullptr;
    if (cl->access == Access::Resolve && u->buf_len > 0) {
        GError* err = nullptr;
        local = umockdev_ioctl_data_resolve(u->data, kUrbBufferOff, size_t(u->buf_len), &err);
        if (!local) {
            g_clear_error(&err);
            usbdevfs_urb* uu = urb_of(u->data);
            uu->status = -EFAULT;
            uu->actual_length = 0;
            return true;
        }
    }
    UrbSink sink(cl->access, cl->pid, u->buf_addr, size_t(u->buf_len), local ? local->data : nullptr);
    int st = logic_->bulk_fill(u->ep, sink, size_t(u->buf_len), &u->filled);
    if (local)
        g_object_unref(local);
    if (st == 1)
        return false;
    usbdevfs_urb* uu = urb_of(u->data);
    uu->status = st;
    uu->actual_length = int(u->filled);
    return true;
}

/* REAPURBNDELAY: a done URB of this client, else a pending bulk URB of this
 * client that can be filled now, else EAGAIN (ENODEV once unplugged). */
void UsbDevice::reap(UMockdevIoctlClient* c, UMockdevIoctlData* arg)
{
    Client* cl = client_for(c);
    Urb* got = nullptr;
    for (auto it = done_.begin(); it != done_.end(); ++it) {
        if ((*it)->cl == cl) {
            got = *it;
            done_.erase(it);
            break;
        }
    }
    if (!got && !unplugged_ && !pending_.empty() && pending_.front()->cl == cl) {
        int64_t wake = 0;
        Urb* u = pending_.front();
        if (logic_->bulk_ready(u->ep, mono_ns(), &wake) && fill_bulk(u, cl)) {
            pending_.pop_front();
            logic_->bulk_pending(uint32_t(pending_.size()));
            got = u;
        }
    }
    if (!got) {
        umockdev_ioctl_client_complete(c, -1, unplugged_ ? ENODEV : EAGAIN);
        refresh_locked();
        return;
    }
    /* The argument points to the client's URB pointer variable. */
    GError* err = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &err);
    if (!slot) {
        g_clear_error(&err);
        done_.push_front(got);
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(slot, 0, got->data);
    g_object_unref(slot);
    umockdev_ioctl_client_complete(c, 0, 0);
    /* set_ptr took a reference of its own for the reap's argument (which
     * writes the URB back at completion); ours goes with the record. */
    drop_urb(got);
    refresh_locked();
}

/* DISCARDURB: the argument is the client's URB pointer itself. A pending
 * bulk URB or a held control URB completes with -ENOENT; an unknown one
 * (already done) gets EINVAL. */
void UsbDevice::discard(UMockdevIoctlClient* c, UMockdevIoctlData* arg)
{
    Client* cl = client_for(c);
    uint64_t addr = 0;
    memcpy(&addr, arg->data, sizeof addr);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        Urb* u = *it;
        if (u->cl == cl && u->client_addr == addr) {
            held_.erase(it);
            usbdevfs_urb* uu = urb_of(u->data);
            uu->status = -ENOENT;
            uu->actual_length = 0;
            done_.push_back(u);
            umockdev_ioctl_client_complete(c, 0, 0);
            refresh_locked();
            return;
        }
    }
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        Urb* u = *it;
        if (u->cl == cl && u->client_addr == addr) {
            pending_.erase(it);
            usbdevfs_urb* uu = urb_of(u->data);
            uu->status = -ENOENT;
            uu->actual_length = int(u->filled); /* what arrived before the discard */
            done_.push_back(u);
            logic_->bulk_pending(uint32_t(pending_.size()));
            if (pending_.empty())
                logic_->bulk_idle(u->ep);
            umockdev_ioctl_client_complete(c, 0, 0);
            refresh_locked();
            return;
        }
    }
    umockdev_ioctl_client_complete(c, -1, EINVAL);
}

/* Unplugs the device (see header). */
bool UsbDevice::unplug()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (unplugged_)
            return false;
        unplugged_ = true;
        /* As a kernel does: the pending bulk URBs fail with a plain
         * protocol error (libusb: LIBUSB_TRANSFER_ERROR); only later calls
         * learn that the device is gone (ENODEV). */
        while (!pending_.empty()) {
            Urb* u = pending_.front();
            pending_.pop_front();
            usbdevfs_urb* uu = urb_of(u->data);
            uu->status = -EPROTO;
            uu->actual_length = int(u->filled);
            done_.push_back(u);
        }
        for (Urb* u : held_) {
            usbdevfs_urb* uu = urb_of(u->data);
            uu->status = -ENODEV;
            uu->actual_length = 0;
            done_.push_back(u);
        }
        held_.clear();
        logic_->bulk_pending(0);
        /* Readiness stays on while the ended URBs wait to be reaped. */
        refresh_locked();
    }
    /* Leave the bus: libusb's hotplug monitor sees the removal. The node
     * itself goes too, so new opens fail. */
    umockdev_testbed_uevent(bus_->testbed_, syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(bus_->testbed_, syspath_.c_str());
    return true;
}

/* Changes the node's mode: 0 refuses opens (the fast preload turns that into
 * EACCES, even for root), 0664 allows them. */
bool UsbDevice::set_access(bool allowed)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_)
        return false;
    return chmod(node_file_.c_str(), allowed ? 0664 : 0) == 0;
}

/* ------------------------------------------------------------------- bus */

/* Creates the test bed (sets UMOCKDEV_DIR for this process) and starts the
 * ticker. ok() is false when umockdev fails. */
UsbBus::UsbBus()
{
    testbed_ = umockdev_testbed_new();
    if (!testbed_)
        return;
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root ? root : "";
    g_free(root);
    for (auto& n : next_devnum_)
        n = 2; /* device 1 of each bus is its root hub */
    ticker_ = std::thread([this] { ticker(); });
}

/* Stops the ticker, removes the test bed (its worker thread stops) and then
 * frees the devices. */
UsbBus::~UsbBus()
{
    {
        std::lock_guard<std::mutex> lock(tick_mu_);
        tick_stop_ = true;
    }
    tick_cv_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
    if (testbed_) {
        for (auto& d : devices_)
            if (d->handler_ && !d->devnode_.empty())
                umockdev_testbed_detach_ioctl(testbed_, d->devnode_.c_str(), nullptr);
        g_object_unref(testbed_);
    }
    devices_.clear();
}

/* Adds a device: sysfs entry with udev properties and descriptors, a FIFO as
 * its node, and the ioctl handler. */
UsbDevice* UsbBus::add(const DeviceSpec& spec, std::unique_ptr<DeviceLogic> logic)
{
    if (!testbed_)
        return nullptr;
    const unsigned bus = spec.busnum;
    const unsigned dev = next_devnum_[bus];
    if (dev > 127)
        return nullptr;
    const unsigned port = next_port_++;
    char syspath[160], node[64], buf[2048];
    /* libusb lists devices in the reverse of udev's syspath order; a
     * descending controller number per device makes the list follow the
     * order of addition. */
    if (port > 255)
        return nullptr;
    snprintf(syspath, sizeof syspath, "/devices/pci0000:00/0000:00:%02x.0/usb%u/%u-%u", 255 - port, bus, bus,
             port);
    snprintf(node, sizeof node, "bus/usb/%03u/%03u", bus, dev);
    const unsigned minor = (bus - 1) * 128 + (dev - 1);
    std::string desc = hex(spec.descriptors);
    snprintf(buf, sizeof buf,
             "P: %s\nN: %s\n"
             "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/%s\n"
             "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: MAJOR=189\nE: MINOR=%u\n"
             "E: PRODUCT=%x/%x/%x\n"
             "A: dev=189:%u\\n\nA: busnum=%u\\n\nA: devnum=%u\\n\nA: speed=%u\\n\n"
             "A: bConfigurationValue=1\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
             "A: bcdDevice=%04x\\n\nA: bNumConfigurations=1\\n\n",
             syspath, node, node, bus, dev, minor, spec.vid, spec.pid, spec.bcd_device, minor, bus,
             dev, spec.speed, spec.vid, spec.pid, spec.bcd_device);
    std::string rec = buf;
    rec += "H: descriptors=" + desc + "\n";

    auto d = std::make_unique<UsbDevice>(this, std::move(logic));
    d->busnum_ = uint8_t(bus);
    d->devnum_ = uint8_t(dev);
    d->devnode_ = std::string("/dev/") + node;
    d->node_file_ = root_ + "/dev/" + node;

    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, rec.c_str(), &err)) {
        fprintf(stderr, "senvora-emu: cannot add device: %s\n", err ? err->message : "?");
        g_clear_error(&err);
        return nullptr;
    }
    d->syspath_ = std::string("/sys") + syspath;

    /* The node becomes a FIFO that we hold open: poll readiness (POLLOUT)
     * then follows set_ready_locked. */
    unlink(d->node_file_.c_str());
    if (mkfifo(d->node_file_.c_str(), 0664) == 0) {
        d->fifo_fd_ = open(d->node_file_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (d->fifo_fd_ >= 0) {
            std::lock_guard<std::mutex> lock(d->mu_);
            d->fifo_ready_ = true;
            d->set_ready_locked(false);
        }
    }

    d->handler_ = umockdev_ioctl_base_new();
    g_signal_connect(d->handler_, "handle-ioctl", G_CALLBACK(UsbDevice::on_ioctl), d.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, d->devnode_.c_str(), d->handler_, &err)) {
        fprintf(stderr, "senvora-emu: cannot attach ioctl handler: %s\n", err ? err->message : "?");
        g_clear_error(&err);
        return nullptr;
    }
    next_devnum_[bus] = uint8_t(dev + 1);
    UsbDevice* out = d.get();
    std::lock_guard<std::mutex> lock(tick_mu_);
    devices_.push_back(std::move(d));
    return out;
}

/* Asks the ticker to refresh dev at when_ns. */
void UsbBus::wake_at(UsbDevice* dev, int64_t when_ns)
{
    int64_t cur = dev->wake_ns_.load();
    if (cur != 0 && cur <= when_ns)
        return;
    dev->wake_ns_.store(when_ns);
    {
        std::lock_guard<std::mutex> lock(tick_mu_);
        tick_kick_ = true;
    }
    tick_cv_.notify_all();
}

/* The ticker thread: sleeps until the earliest requested deadline, then
 * refreshes the devices that asked for it. */
void UsbBus::ticker()
{
    std::unique_lock<std::mutex> lock(tick_mu_);
    while (!tick_stop_) {
        int64_t next = 0;
        std::vector<UsbDevice*> devs;
        for (auto& d : devices_)
            devs.push_back(d.get());
        for (UsbDevice* d : devs) {
            int64_t w = d->wake_ns_.load();
            if (w && (!next || w < next))
                next = w;
        }
        const int64_t now = mono_ns();
        if (next && next <= now) {
            lock.unlock();
            for (UsbDevice* d : devs) {
                int64_t w = d->wake_ns_.load();
                if (w && w <= now) {
                    d->wake_ns_.store(0);
                    std::lock_guard<std::mutex> dl(d->mu_);
                    d->refresh_locked();
                }
            }
            lock.lock();
            continue;
        }
        tick_kick_ = false;
        if (next)
            tick_cv_.wait_for(lock, std::chrono::nanoseconds(next - now),
                              [this] { return tick_stop_ || tick_kick_; });
        else
            tick_cv_.wait(lock, [this] { return tick_stop_ || tick_kick_; });
    }
}

}  // namespace senvora_emu
