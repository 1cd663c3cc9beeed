/* The ioctls of other processes' connections, which reach the bus through
 * umockdev's socket on its worker thread: the fast preload's greeting,
 * claims, submissions, reaps and discards with the client's memory resolved
 * through umockdev. See usbdevfs.h. */
#include "usbdevfs_private.h"
#include "usbdevfs_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <umockdev.h>

namespace senvora_emu {

namespace {

usbdevfs_urb* urb_of(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

/* The start time of process pid (clock ticks after boot, /proc/PID/stat's
 * 22nd field), or 0 when it has ended: exited (a zombie, not yet reaped,
 * counts as ended, as the kernel has closed its files by then) or gone. */
uint64_t process_start(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')'); /* the name may hold spaces and parentheses */
    if (!p || p[1] != ' ')
        return 0;
    const char state = p[2];
    if (state == 'Z' || state == 'X' || state == 'x')
        return 0;
    /* Fields 3 (the state) to 22, after the name. */
    unsigned long long start = 0;
    p += 2;
    for (int field = 3; field < 22 && p; ++field) {
        p = strchr(p, ' ');
        if (p)
            ++p;
    }
    if (!p || sscanf(p, "%llu", &start) != 1)
        return 0;
    return start;
}


}  // namespace

/* Whether the process of another process's connection has ended, while
 * umockdev may not have seen its socket close yet: a kernel releases a dead
 * process's claims as it exits, before its parent can reap it. A pid now
 * used by another process (another start time) has ended too. */
bool ended_elsewhere(pid_t pid, uint64_t started)
{
    if (pid <= 0 || started == 0 || pid == getpid())
        return false;
    return process_start(pid) != started;
}

int UsbDevice::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    return static_cast<UsbDevice*>(self)->handle_ioctl(client) ? TRUE : FALSE;
}

/* Answers one usbdevfs ioctl of a client of another process (umockdev
 * worker thread). Returns true: every request is handled here (unknown ones
 * with ENOTTY). */
bool UsbDevice::handle_ioctl(UMockdevIoctlClient* client)
{
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    HostLock lock(mu_, host_waiting_);

    if (req == kHelloIoctl) {
        hello(client, arg);
        return true;
    }
    if (req == SENVORA_EMU_CHANNEL) {
        open_channel(client, arg);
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
    if (req == USBDEVFS_SUBMITURB && !unplugged_) {
        submit(client, arg);
        return true;
    }
    if ((req == USBDEVFS_CLAIMINTERFACE || req == USBDEVFS_RELEASEINTERFACE) && !unplugged_) {
        claim(client, arg, req == USBDEVFS_CLAIMINTERFACE);
        return true;
    }
    const int r = device_ioctl_locked(client_for(client), req);
    if (r < 0) {
        umockdev_ioctl_client_complete(client, -1, -r);
        return true;
    }
    if (req == USBDEVFS_GET_CAPABILITIES) {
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
    }
    umockdev_ioctl_client_complete(client, r, 0);
    return true;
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
            cl->started = process_start(cl->pid);
            if (cl->access == Access::Resolve)
                resolve_clients_.fetch_sub(1);
#if !defined(__SANITIZE_THREAD__)
            cl->access = cl->pid == getpid() ? Access::SameProcess : Access::OtherProcess;
#else
            /* The host reads the buffer after the reap ioctl's answer arrives
             * on umockdev's socket; its preload receives that answer with
             * libc's recv directly, past TSan's interceptors, so TSan cannot
             * see the ordering and would report a plain copy as a race. The
             * kernel's copy is outside TSan's view and equally ordered. (The
             * ioctls of the bus's own process do not take this path.) */
            cl->access = Access::OtherProcess;
#endif
        }
    }
    umockdev_ioctl_client_complete(c, 0, 0);
}

/* CLAIMINTERFACE / RELEASEINTERFACE of another process's client. */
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
    const int r = claim_locked(cl, ifnum, take);
    umockdev_ioctl_client_complete(c, r < 0 ? -1 : 0, r < 0 ? -r : 0);
}

/* SUBMITURB of another process's client: control URBs are answered at once
 * (or held unanswered when the logic says so); bulk IN URBs queue until the
 * stream fills them. */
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

    uint8_t* setup = nullptr;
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
        setup = b->data;
        g_object_unref(b); /* the URB data keeps it as a child */
        uint16_t wlength = uint16_t(setup[6] | (setup[7] << 8));
        if (size_t(wlength) + 8 > size_t(u->buf_len)) {
            drop_urb(u);
            umockdev_ioctl_client_complete(c, -1, EINVAL);
            return;
        }
    } else if (!(u->type == USBDEVFS_URB_TYPE_BULK && (u->ep & 0x80))) {
        /* Other URB types and OUT endpoints: the boards have none. */
        drop_urb(u);
        umockdev_ioctl_client_complete(c, -1, EINVAL);
        return;
    }
    const int r = queue_urb_locked(u, setup);
    umockdev_ioctl_client_complete(c, r < 0 ? -1 : 0, r < 0 ? -r : 0);
}

/* REAPURBNDELAY of another process's client: a done URB of this client,
 * else EAGAIN (ENODEV once unplugged). */
void UsbDevice::reap(UMockdevIoctlClient* c, UMockdevIoctlData* arg)
{
    Client* cl = client_for(c);
    Urb* got = take_done_locked(cl);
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
        {
            std::lock_guard<std::mutex> d(done_mu_);
            done_.push_front(got);
        }
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    usbdevfs_urb* uu = urb_of(got->data);
    uu->status = got->status;
    uu->actual_length = got->actual;
    umockdev_ioctl_data_set_ptr(slot, 0, got->data);
    g_object_unref(slot);
    umockdev_ioctl_client_complete(c, 0, 0);
    /* set_ptr took a reference of its own for the reap's argument (which
     * writes the URB back at completion); ours goes with the record. */
    drop_urb(got);
    refresh_locked();
}

/* DISCARDURB of another process's client: the argument is the client's URB
 * pointer itself. */
void UsbDevice::discard(UMockdevIoctlClient* c, UMockdevIoctlData* arg)
{
    Client* cl = client_for(c);
    uint64_t addr = 0;
    memcpy(&addr, arg->data, sizeof addr);
    const int r = discard_locked(cl, addr);
    umockdev_ioctl_client_complete(c, r < 0 ? -1 : 0, r < 0 ? -r : 0);
}

/* The channel request of a greeted client whose memory the bus can write:
 * makes its channel (usbdevfs_channel.h) and answers its path; ok stays 0
 * (and everything goes on through umockdev) when the client was not greeted,
 * already has one, or the channel cannot be made. */
void UsbDevice::open_channel(UMockdevIoctlClient* c, UMockdevIoctlData* arg)
{
    Client* cl = client_for(c);
    GError* err = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(senvora_emu_channel_req), &err);
    if (!d) {
        g_clear_error(&err);
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return;
    }
    senvora_emu_channel_req rq;
    memcpy(&rq, d->data, sizeof rq);
    rq.ok = 0;
    /* Channels whose connection ended: their threads are done. */
    for (auto it = channels_.begin(); it != channels_.end();)
        if ((*it)->finished())
            it = channels_.erase(it);
        else
            ++it;
    if (rq.size == sizeof rq && cl->access == Access::OtherProcess && !cl->chan && !unplugged_) {
        auto ch = std::make_unique<Channel>(this, cl, bus_->root_dir(), next_channel_++);
        if (ch->ok() && ch->path().size() < sizeof rq.path && !bus_->usbfs_path().empty() &&
            bus_->usbfs_path().size() < sizeof rq.usbfs_path) {
            memset(rq.path, 0, sizeof rq.path);
            memcpy(rq.path, ch->path().c_str(), ch->path().size());
            memset(rq.usbfs_path, 0, sizeof rq.usbfs_path);
            memcpy(rq.usbfs_path, bus_->usbfs_path().c_str(), bus_->usbfs_path().size());
            rq.ok = 1;
            cl->chan = ch.get();
            ch->start();
            channels_.push_back(std::move(ch));
        }
    }
    memcpy(d->data, &rq, sizeof rq);
    g_object_unref(d);
    umockdev_ioctl_client_complete(c, 0, 0);
}

}  // namespace senvora_emu
