/* The emulated device: its URB queues and their completion, FIFO-based poll
 * readiness, claims, discards and unplugging, for connections of either
 * kind. The controller that fills bulk transfers is usbdevfs_controller.cpp.
 * See usbdevfs.h. */
#include "usbdevfs_private.h"
#include "usbdevfs_channel.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <umockdev.h>

namespace senvora_emu {

/* Creates a device around its logic and starts its controller thread; the
 * bus adds it to the test bed. */
UsbDevice::UsbDevice(UsbBus* bus, std::unique_ptr<DeviceLogic> logic)
    : bus_(bus), logic_(std::move(logic))
{
    controller_ = std::thread([this] { controller(); });
}

/* Stops the controller, then releases URBs, clients, the handler and the
 * FIFO. Runs after the test bed's worker has stopped (UsbBus destructor). */
UsbDevice::~UsbDevice()
{
    std::vector<std::unique_ptr<Channel>> channels;
    {
        std::lock_guard<std::mutex> lock(mu_);
        channels.swap(channels_);
    }
    for (auto& ch : channels)
        ch->stop_and_join();
    channels.clear();
    {
        std::lock_guard<std::mutex> lock(mu_);
        fill_stop_ = true;
    }
    fill_cv_.notify_all();
    if (controller_.joinable())
        controller_.join();
    for (Urb* u : pending_)
        drop_urb(u);
    for (Urb* u : done_)
        drop_urb(u);
    for (Urb* u : held_)
        drop_urb(u);
    for (Client* c : clients_) {
        for (auto& m : c->maps)
            bus_->usbfs_uncharge(m.len + kMapBookkeeping);
        if (c->client)
            g_object_unref(c->client);
        delete c;
    }
    if (handler_)
        g_object_unref(handler_);
    if (fifo_fd_ >= 0)
        close(fifo_fd_);
}

/* Frees one URB record (not the client's URB) and its usbfs count. */
void UsbDevice::drop_urb(Urb* u)
{
    if (u->data)
        g_object_unref(u->data);
    if (u->charge)
        bus_->usbfs_uncharge(u->charge);
    delete u;
}

/* A URB is done: a channel's client finds it in its ring (the record is
 * freed here: the caller must not touch u afterwards), any other client in
 * done_ for its reap. Mutex held. */
void UsbDevice::complete_locked(Urb* u)
{
    if (u->cl->chan && u->cl->chan->attached_locked()) {
        u->cl->chan->post_locked(u->client_addr, u->status, u->actual, u->charge);
        u->charge = 0; /* counted until the program reaps it */
        drop_urb(u);
        return;
    }
    std::lock_guard<std::mutex> d(done_mu_);
    done_.push_back(u);
}

uint32_t UsbDevice::pending_bulk_locked() const { return uint32_t(pending_.size()); }

/* Sets the FIFO so that poll reports POLLOUT exactly when ready: a full FIFO
 * is not writable, one with a page drained is. done_mu_ held. */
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

/* Re-evaluates readiness: ready when a URB can be reaped, or when a pending
 * bulk URB that its client's reap fills can be filled now (the ticker is
 * scheduled for the logic's next deadline). A pending URB that the
 * controller fills wakes the controller instead. Mutex held. */
void UsbDevice::refresh_locked()
{
    bool ready;
    {
        std::lock_guard<std::mutex> d(done_mu_);
        ready = !done_.empty();
    }
    int64_t wake = 0;
    if (!pending_.empty() && !unplugged_) {
        if (filled_elsewhere(pending_.front()->cl)) {
            fill_cv_.notify_one();
        } else if (!ready) {
            const int64_t now = mono_ns();
            ready = logic_->bulk_ready(pending_.front()->ep, now, &wake);
        }
    }
    {
        /* A fast reap may have taken the last done URB meanwhile. */
        std::lock_guard<std::mutex> d(done_mu_);
        ready = ready && (!done_.empty() || resolve_clients_.load() > 0);
        set_ready_locked(ready);
    }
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
    resolve_clients_.fetch_add(1);
    return cl;
}

/* Releases cl's URBs, wherever they are, and its usbfs mappings' count;
 * the record stays. Mutex held. */
void UsbDevice::drop_client_locked(Client* cl)
{
    const size_t pending = pending_.size();
    uint8_t ep = 0;
    std::lock_guard<std::mutex> d(done_mu_);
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
    for (auto& m : cl->maps)
        bus_->usbfs_uncharge(m.len + kMapBookkeeping);
    cl->maps.clear();
    if (pending_.size() != pending) {
        logic_->bulk_pending(uint32_t(pending_.size()));
        if (pending_.empty())
            logic_->bulk_idle(ep);
    }
}

/* Whether a client's connection is still open. Mutex held. */
bool UsbDevice::connected(const Client* cl) const
{
    return cl->client ? umockdev_ioctl_client_get_connected(cl->client) : !cl->closed;
}

/* Releases the records of connections that closed (every open of the node
 * is one), with any URB they left behind: nobody can reap those, and a bulk
 * URB left at the head of the queue would block every later reader. Keeps a
 * program that opens and closes the board over and over from growing the
 * emulator. Mutex held. */
void UsbDevice::forget_closed_clients_locked()
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client* cl = *it;
        if (connected(cl)) {
            ++it;
            continue;
        }
        drop_client_locked(cl);
        if (cl->chan) {
            cl->chan->end_locked();
            cl->chan = nullptr;
        }
        if (cl->access == Access::Resolve)
            resolve_clients_.fetch_sub(1);
        if (cl->client)
            g_object_unref(cl->client);
        delete cl;
        it = clients_.erase(it);
    }
}


/* The ioctls that move no URB and claim nothing, for either kind of
 * connection: returns 0 or a negative errno (GET_CAPABILITIES: the caller
 * writes kCaps). Mutex held. */
int UsbDevice::device_ioctl_locked(Client* cl, unsigned long req)
{
    (void)cl;
    if (unplugged_)
        return -ENODEV;
    switch (req) {
    case USBDEVFS_GET_CAPABILITIES:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        return 0;
    case USBDEVFS_GETDRIVER:
        /* No kernel driver is bound to the interface. */
        return -ENODATA;
    default:
        return -ENOTTY;
    }
}

/* CLAIMINTERFACE / RELEASEINTERFACE, as usbfs keeps them: per open of the
 * node (a client), interfaces 0..31. A claim of an interface that another
 * open client holds fails with EBUSY (libusb: LIBUSB_ERROR_BUSY), whichever
 * process that client is in; claiming one's own again succeeds. Releasing an
 * interface the client does not hold fails with EINVAL. A client's claims end
 * when its connection closes, or its process ends. Returns 0 or a negative errno. Mutex held. */
int UsbDevice::claim_locked(Client* cl, unsigned int ifnum, bool take)
{
    if (ifnum >= 32)
        return -EINVAL;
    const uint32_t bit = 1u << ifnum;
    if (!take) {
        const bool held = (cl->claimed & bit) != 0;
        cl->claimed &= ~bit;
        return held ? 0 : -EINVAL;
    }
    for (Client* other : clients_)
        if (other != cl && (other->claimed & bit) && connected(other) && !ended_elsewhere(other->pid, other->started))
            return -EBUSY;
    cl->claimed |= bit;
    return 0;
}

/* Queues URB u of any connection: a control URB is answered at once from
 * setup (its setup packet and data, in memory the caller can write), or held
 * unanswered when the logic says so; a bulk IN URB queues until the stream
 * fills it. Counts its usbfs memory (unless u->charge says it is counted
 * already). Returns 0, or a negative errno with u
 * freed. Mutex held. */
int UsbDevice::queue_urb_locked(Urb* u, uint8_t* setup)
{
    const bool mapped = [&] {
        for (auto& m : u->cl->maps)
            if (m.holds(u->buf_addr, uint64_t(u->buf_len > 0 ? u->buf_len : 0)))
                return true;
        return false;
    }();
    const uint64_t charge = kUrbBookkeeping + (mapped ? 0 : uint64_t(u->buf_len > 0 ? u->buf_len : 0));
    /* A channel's program counted its bulk submissions itself. */
    if (u->charge == 0) {
        if (!bus_->usbfs_charge(charge)) {
            drop_urb(u);
            return -ENOMEM;
        }
        u->charge = charge;
    }
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        uint32_t actual = 0;
        int st = logic_->control(setup, setup + 8, &actual);
        if (st == kControlHold) {
            /* No answer: the host's timeout discards it. */
            held_.push_back(u);
            return 0;
        }
        u->status = st;
        u->actual = st == 0 ? int(actual) : 0;
        if (u->cl->chan && u->cl->chan->attached_locked() && st == 0 && (setup[0] & 0x80) && actual > 0) {
            /* A channel's setup and data are a copy: the answer goes into
             * the program's buffer before the program can reap it. */
            iovec l{setup + 8, actual};
            iovec r{reinterpret_cast<void*>(u->buf_addr + 8), actual};
            if (process_vm_writev(u->cl->pid, &l, 1, &r, 1, 0) != ssize_t(actual)) {
                u->status = -EFAULT;
                u->actual = 0;
            }
        }
        complete_locked(u);
        refresh_locked();
        return 0;
    }
    pending_.push_back(u);
    logic_->bulk_pending(uint32_t(pending_.size()));
    refresh_locked();
    return 0;
}

/* Discards cl's URB at client address addr: a pending bulk URB or a held
 * control URB completes with -ENOENT (with the bytes that arrived before).
 * Returns 0, or -EINVAL for an unknown one (already done). Mutex held. */
int UsbDevice::discard_locked(Client* cl, uint64_t addr)
{
    /* A transfer still in the channel's submission ring is pending. */
    if (cl->chan)
        cl->chan->drain_locked();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        Urb* u = *it;
        if (u->cl == cl && u->client_addr == addr) {
            held_.erase(it);
            u->status = -ENOENT;
            u->actual = 0;
            complete_locked(u);
            refresh_locked();
            return 0;
        }
    }
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        Urb* u = *it;
        if (u->cl == cl && u->client_addr == addr) {
            pending_.erase(it);
            u->status = -ENOENT;
            u->actual = int(u->filled); /* what arrived before the discard */
            const uint8_t ep = u->ep;
            complete_locked(u); /* a channel's record goes here */
            logic_->bulk_pending(uint32_t(pending_.size()));
            if (pending_.empty())
                logic_->bulk_idle(ep);
            refresh_locked();
            return 0;
        }
    }
    return -EINVAL;
}

/* Unplugs the device (see header). */
bool UsbDevice::unplug()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (unplugged_)
            return false;
        for (Client* cl : clients_)
            if (cl->chan)
                cl->chan->drain_locked();
        unplugged_ = true;
        /* As a kernel does: the pending bulk URBs fail with a plain
         * protocol error (libusb: LIBUSB_TRANSFER_ERROR); only later calls
         * learn that the device is gone (ENODEV). */
        while (!pending_.empty()) {
            Urb* u = pending_.front();
            pending_.pop_front();
            u->status = -EPROTO;
            u->actual = int(u->filled);
            complete_locked(u);
        }
        for (Urb* u : held_) {
            u->status = -ENODEV;
            u->actual = 0;
            complete_locked(u);
        }
        held_.clear();
        for (Client* cl : clients_)
            if (cl->chan)
                cl->chan->mark_gone();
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

}  // namespace senvora_emu
