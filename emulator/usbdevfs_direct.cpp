/* The ioctls of the bus's own process: the preload hands every ioctl, mmap
 * and close of a node the bus serves to these entry points, on the calling
 * thread, with the caller's memory at hand (preload_abi.h). See usbdevfs.h. */
#include "usbdevfs_private.h"

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <unistd.h>

namespace senvora_emu {

/* A new connection of the bus's own process (an open of the node): its
 * memory is this process's. Returns it, or null once unplugged. */
void* UsbDevice::attach_direct()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_)
        return nullptr;
    forget_closed_clients_locked();
    Client* cl = new Client;
    cl->access = Access::SameProcess;
    cl->pid = getpid();
    clients_.push_back(cl);
    return cl;
}

/* A reap of a connection of this process without the device mutex, which
 * the controller may hold through a transfer's fill: takes the client's
 * oldest done URB, or answers EAGAIN (ENODEV once unplugged) when it has
 * none, and clears the node's readiness once nothing is left to reap. Only
 * while no client's URBs are filled by its own reap (then readiness also
 * depends on the pending queue). True when it answered (*r: 0 or a
 * negative errno), false to take the locked path. */
bool UsbDevice::reap_direct_fast(Client* cl, void* arg, int* r)
{
    if (resolve_clients_.load() > 0)
        return false;
    Urb* got = nullptr;
    {
        std::lock_guard<std::mutex> d(done_mu_);
        if (resolve_clients_.load() > 0)
            return false;
        for (auto it = done_.begin(); it != done_.end(); ++it)
            if ((*it)->cl == cl) {
                got = *it;
                done_.erase(it);
                break;
            }
        if (done_.empty())
            set_ready_locked(false);
    }
    if (!got) {
        *r = unplugged_ ? -ENODEV : -EAGAIN;
        return true;
    }
    usbdevfs_urb* uu = reinterpret_cast<usbdevfs_urb*>(got->client_addr);
    uu->status = got->status;
    uu->actual_length = got->actual;
    *static_cast<void**>(arg) = uu;
    drop_urb(got);
    *r = 0;
    return true;
}

/* One ioctl of a connection of this process, on the caller's thread: the
 * same answers as handle_ioctl gives, with the caller's memory at hand.
 * Returns the result, or -1 with *err set. */
int UsbDevice::direct_ioctl(void* conn, unsigned long req, void* arg, int* err)
{
    Client* cl = static_cast<Client*>(conn);
    int r = 0;
    if ((req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB) && reap_direct_fast(cl, arg, &r)) {
        if (r < 0) {
            *err = -r;
            return -1;
        }
        return r;
    }
    HostLock lock(mu_, host_waiting_);
    switch (req) {
    case USBDEVFS_REAPURBNDELAY:
    case USBDEVFS_REAPURB: {
        Urb* got = take_done_locked(cl);
        if (!got) {
            r = unplugged_ ? -ENODEV : -EAGAIN;
            refresh_locked();
            break;
        }
        usbdevfs_urb* uu = reinterpret_cast<usbdevfs_urb*>(got->client_addr);
        uu->status = got->status;
        uu->actual_length = got->actual;
        *static_cast<void**>(arg) = uu;
        drop_urb(got);
        refresh_locked();
        break;
    }
    case USBDEVFS_DISCARDURB:
        r = discard_locked(cl, reinterpret_cast<uint64_t>(arg));
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        r = unplugged_ ? -ENODEV : claim_locked(cl, *static_cast<unsigned int*>(arg), req == USBDEVFS_CLAIMINTERFACE);
        break;
    case USBDEVFS_SUBMITURB: {
        if (unplugged_) {
            r = -ENODEV;
            break;
        }
        usbdevfs_urb* uu = static_cast<usbdevfs_urb*>(arg);
        uint8_t* setup = static_cast<uint8_t*>(uu->buffer);
        if (uu->type == USBDEVFS_URB_TYPE_CONTROL) {
            if (uu->buffer_length < 8 || size_t(setup[6] | (setup[7] << 8)) + 8 > size_t(uu->buffer_length)) {
                r = -EINVAL;
                break;
            }
        } else if (!(uu->type == USBDEVFS_URB_TYPE_BULK && (uu->endpoint & 0x80))) {
            r = -EINVAL;
            break;
        }
        Urb* u = new Urb;
        u->cl = cl;
        u->client_addr = reinterpret_cast<uint64_t>(uu);
        u->type = uu->type;
        u->ep = uu->endpoint;
        u->buf_addr = reinterpret_cast<uint64_t>(uu->buffer);
        u->buf_len = uu->buffer_length;
        r = queue_urb_locked(u, setup);
        break;
    }
    default:
        r = device_ioctl_locked(cl, req);
        if (r == 0 && req == USBDEVFS_GET_CAPABILITIES)
            *static_cast<uint32_t*>(arg) = kCaps;
        break;
    }
    if (r < 0) {
        *err = -r;
        return -1;
    }
    return r;
}

/* usbfs memory mapped through a connection of this process: counted
 * against the bus's limit. Returns 0, ENOMEM past the limit, ENODEV once
 * unplugged. */
int UsbDevice::map_direct(void* conn, void* addr, size_t len)
{
    Client* cl = static_cast<Client*>(conn);
    std::lock_guard<std::mutex> lock(mu_);
    if (unplugged_ || !bus_->usbfs_mmap())
        return ENODEV;
    if (!bus_->usbfs_charge(len + kMapBookkeeping))
        return ENOMEM;
    cl->maps.push_back(Mapping{reinterpret_cast<uint64_t>(addr), len, nullptr});
    return 0;
}

/* The mapping at addr goes: no longer counted. */
void UsbDevice::unmap_direct(void* conn, void* addr, size_t len)
{
    Client* cl = static_cast<Client*>(conn);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = cl->maps.begin(); it != cl->maps.end(); ++it)
        if (it->addr == reinterpret_cast<uint64_t>(addr)) {
            bus_->usbfs_uncharge(it->len + kMapBookkeeping);
            cl->maps.erase(it);
            return;
        }
    (void)len;
}

/* The node was closed: as the kernel does on release, the connection's
 * URBs go at once, and its mappings stop counting. */
void UsbDevice::detach_direct(void* conn)
{
    Client* cl = static_cast<Client*>(conn);
    std::lock_guard<std::mutex> lock(mu_);
    drop_client_locked(cl);
    cl->closed = true;
    forget_closed_clients_locked();
}

namespace {

/* The bus of this process (one at a time: umockdev's test bed sets
 * UMOCKDEV_DIR for the whole process), for the preload's entry points. */
std::atomic<UsbBus*> g_bus{nullptr};

/* A connection of this process as the preload holds it. */
struct DirectConn {
    UsbDevice* dev;
    void* cl;
};

void* direct_attach(const char* devnode)
{
    UsbBus* bus = g_bus.load();
    UsbDevice* dev = bus ? bus->device_at(devnode) : nullptr;
    void* cl = dev ? dev->attach_direct() : nullptr;
    return cl ? new DirectConn{dev, cl} : nullptr;
}

int direct_ioctl(void* conn, unsigned long req, void* arg, int* err)
{
    DirectConn* c = static_cast<DirectConn*>(conn);
    return c->dev->direct_ioctl(c->cl, req, arg, err);
}

int direct_map(void* conn, void* addr, size_t len)
{
    DirectConn* c = static_cast<DirectConn*>(conn);
    return c->dev->map_direct(c->cl, addr, len);
}

void direct_unmap(void* conn, void* addr, size_t len)
{
    DirectConn* c = static_cast<DirectConn*>(conn);
    c->dev->unmap_direct(c->cl, addr, len);
}

void direct_detach(void* conn)
{
    DirectConn* c = static_cast<DirectConn*>(conn);
    c->dev->detach_direct(c->cl);
    delete c;
}

const senvora_emu_direct_ops kDirectOps = {sizeof(senvora_emu_direct_ops), direct_attach, direct_ioctl,
                                           direct_map,  direct_unmap, direct_detach};

/* The preload's registration function, when the preload is loaded. */
senvora_emu_preload_register_fn preload_register()
{
    return reinterpret_cast<senvora_emu_preload_register_fn>(dlsym(RTLD_DEFAULT, SENVORA_EMU_PRELOAD_REGISTER));
}

}  // namespace

/* Hands the preload this process's entry points for bus (see header). */
bool register_direct(UsbBus* bus)
{
    UsbBus* none = nullptr;
    senvora_emu_preload_register_fn reg = preload_register();
    if (!reg || !g_bus.compare_exchange_strong(none, bus))
        return false;
    reg(&kDirectOps);
    return true;
}

/* Takes the entry points back from the preload. */
void unregister_direct()
{
    if (senvora_emu_preload_register_fn reg = preload_register())
        reg(nullptr);
    g_bus.store(nullptr);
}

}  // namespace senvora_emu
