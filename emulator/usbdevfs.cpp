/* The emulated USB bus: umockdev test bed, usbdevfs ioctl handling, URB
 * queues and FIFO-based poll readiness. See usbdevfs.h. */
#include "usbdevfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <umockdev.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/* usbfs bookkeeping the bus counts per transfer in flight (the kernel's
 * records of the URB and its completion, with the scatter list), and per
 * mapping. */
constexpr uint64_t kUrbBookkeeping = 512;
constexpr uint64_t kMapBookkeeping = 64;

struct UsbDevice::Client {
    UMockdevIoctlClient* client = nullptr; /* referenced; null for a connection of this process */
    Access access = Access::Resolve;
    pid_t pid = 0;
    uint64_t started = 0;                  /* pid's start time (process_start), from the greeting */
    bool closed = false;                   /* a connection of this process that was closed */
    std::vector<std::pair<uint64_t, size_t>> maps; /* its usbfs mappings */
    uint32_t claimed = 0; /* interfaces this open of the node holds */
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

namespace {

/* Writes n bytes at dst the way a host controller's DMA does: into memory,
 * past the processors' caches (non-temporal stores, whole 64-byte lines),
 * so that the program's next read of the buffer comes from memory and no
 * core's cached copy of the old contents is read first. Short writes and
 * the ragged ends are plain copies. */
void dma_write(uint8_t* dst, const uint8_t* src, size_t n)
{
#if defined(__SSE2__)
    if (n >= 4096) {
        const size_t head = (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63;
        memcpy(dst, src, head);
        dst += head;
        src += head;
        n -= head;
        for (; n >= 64; n -= 64, dst += 64, src += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
        }
        _mm_sfence(); /* ordered before the completion that publishes it */
    }
#endif
    memcpy(dst, src, n);
}

/* A bulk sink for one URB. */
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
            dma_write(reinterpret_cast<uint8_t*>(addr_) + off, src, n);
            return true;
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

/* The device mutex taken for a host ioctl: counted in host_waiting while the
 * ioctl waits for it, so that the controller lets the host in between two
 * transfers instead of holding the mutex through a whole queue of them. */
namespace {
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
}  // namespace

/* ---------------------------------------------------------------- device */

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
            bus_->usbfs_uncharge(m.second + kMapBookkeeping);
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

uint32_t UsbDevice::pending_bulk_locked() const { return uint32_t(pending_.size()); }

/* Whether the controller fills cl's bulk URBs (it can write cl's memory
 * outside cl's ioctls); else they are filled inside cl's reap. */
bool UsbDevice::filled_elsewhere(const Client* cl) const { return cl->access != Access::Resolve; }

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

/* The controller thread: fills the pending bulk URBs in order while the
 * board has data for them, as a host controller moves packets into the
 * transfer buffers while the program does other things; completed URBs wait
 * in done_ for the reap. Sleeps until the logic's next deadline, or until a
 * submission, a discard or an outside change (refresh_locked) wakes it. */
void UsbDevice::controller()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (!fill_stop_) {
        int64_t wake = 0;
        bool idle = true;
        while (!unplugged_ && !pending_.empty() && !fill_stop_) {
            Urb* u = pending_.front();
            if (!filled_elsewhere(u->cl))
                break;
            /* A connection of another process that closed: its URBs go with
             * its record; nothing is written into memory it may have freed. */
            if (u->cl->client && !umockdev_ioctl_client_get_connected(u->cl->client))
                break;
            if (!logic_->bulk_ready(u->ep, mono_ns(), &wake))
                break;
            const size_t before = u->filled;
            if (!fill_bulk(u, u->cl)) {
                /* Partly filled: more once the board has more. */
                if (u->filled == before && logic_->bulk_ready(u->ep, mono_ns(), &wake) && !wake)
                    wake = mono_ns() + 1000000;
                break;
            }
            pending_.pop_front();
            logic_->bulk_pending(uint32_t(pending_.size()));
            {
                std::lock_guard<std::mutex> d(done_mu_);
                done_.push_back(u);
            }
            idle = false;
            if (host_waiting_.load(std::memory_order_relaxed) > 0) {
                /* The host waits to reap or submit: let it in, for at most
                 * 100 us, before the next transfer. */
                {
                    std::lock_guard<std::mutex> d(done_mu_);
                    set_ready_locked(!done_.empty());
                }
                lock.unlock();
                const int64_t until = mono_ns() + 100000;
                while (host_waiting_.load(std::memory_order_relaxed) > 0 && mono_ns() < until)
                    sched_yield();
                lock.lock();
            }
        }
        if (!idle) {
            std::lock_guard<std::mutex> d(done_mu_);
            set_ready_locked(!done_.empty());
        }
        if (fill_stop_)
            break;
        if (wake > 0)
            fill_cv_.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(wake - mono_ns(), 0)));
        else if (idle)
            fill_cv_.wait(lock);
    }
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
        bus_->usbfs_uncharge(m.second + kMapBookkeeping);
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
        if (cl->access == Access::Resolve)
            resolve_clients_.fetch_sub(1);
        if (cl->client)
            g_object_unref(cl->client);
        delete cl;
        it = clients_.erase(it);
    }
}

int UsbDevice::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    return static_cast<UsbDevice*>(self)->handle_ioctl(client) ? TRUE : FALSE;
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

namespace {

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

}  // namespace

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

/* Queues URB u of any connection: a control URB is answered at once from
 * setup (its setup packet and data, in memory the caller can write), or held
 * unanswered when the logic says so; a bulk IN URB queues until the stream
 * fills it. Counts its usbfs memory. Returns 0, or a negative errno with u
 * freed. Mutex held. */
int UsbDevice::queue_urb_locked(Urb* u, uint8_t* setup)
{
    const bool mapped = [&] {
        for (auto& m : u->cl->maps)
            if (u->buf_addr >= m.first && u->buf_addr + uint64_t(u->buf_len) <= m.first + m.second)
                return true;
        return false;
    }();
    const uint64_t charge = kUrbBookkeeping + (mapped ? 0 : uint64_t(u->buf_len > 0 ? u->buf_len : 0));
    if (!bus_->usbfs_charge(charge)) {
        drop_urb(u);
        return -ENOMEM;
    }
    u->charge = charge;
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
        {
            std::lock_guard<std::mutex> d(done_mu_);
            done_.push_back(u);
        }
        refresh_locked();
        return 0;
    }
    pending_.push_back(u);
    logic_->bulk_pending(uint32_t(pending_.size()));
    refresh_locked();
    return 0;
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

/* Fills bulk URB u (head of pending_) from the logic. Returns true when it
 * completed (moved to done_ by the caller), false when it stays pending.
 * For the Resolve access only called inside an ioctl of u's client, so that
 * umockdev can transfer the memory. */
bool UsbDevice::fill_bulk(Urb* u, Client* cl)
{
    UMockdevIoctlData* local = nullptr;
    if (cl->access == Access::Resolve && u->buf_len > 0) {
        GError* err = nullptr;
        local = umockdev_ioctl_data_resolve(u->data, kUrbBufferOff, size_t(u->buf_len), &err);
        if (!local) {
            g_clear_error(&err);
            u->status = -EFAULT;
            u->actual = 0;
            return true;
        }
    }
    UrbSink sink(cl->access, cl->pid, u->buf_addr, size_t(u->buf_len), local ? local->data : nullptr);
    int st = logic_->bulk_fill(u->ep, sink, size_t(u->buf_len), &u->filled);
    if (local)
        g_object_unref(local);
    if (st == 1)
        return false;
    u->status = st;
    u->actual = int(u->filled);
    return true;
}

/* Takes cl's oldest done URB, else fills cl's pending bulk URB at the head
 * of the queue when its reap is where it gets filled and the board can fill
 * it now; null when there is none. Mutex held. */
UsbDevice::Urb* UsbDevice::take_done_locked(Client* cl)
{
    {
        std::lock_guard<std::mutex> d(done_mu_);
        for (auto it = done_.begin(); it != done_.end(); ++it) {
            if ((*it)->cl == cl) {
                Urb* got = *it;
                done_.erase(it);
                return got;
            }
        }
    }
    if (!unplugged_ && !pending_.empty() && pending_.front()->cl == cl && !filled_elsewhere(cl)) {
        int64_t wake = 0;
        Urb* u = pending_.front();
        if (logic_->bulk_ready(u->ep, mono_ns(), &wake) && fill_bulk(u, cl)) {
            pending_.pop_front();
            logic_->bulk_pending(uint32_t(pending_.size()));
            return u;
        }
    }
    return nullptr;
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

/* Discards cl's URB at client address addr: a pending bulk URB or a held
 * control URB completes with -ENOENT (with the bytes that arrived before).
 * Returns 0, or -EINVAL for an unknown one (already done). Mutex held. */
int UsbDevice::discard_locked(Client* cl, uint64_t addr)
{
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        Urb* u = *it;
        if (u->cl == cl && u->client_addr == addr) {
            held_.erase(it);
            u->status = -ENOENT;
            u->actual = 0;
            {
                std::lock_guard<std::mutex> d(done_mu_);
                done_.push_back(u);
            }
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
            {
                std::lock_guard<std::mutex> d(done_mu_);
                done_.push_back(u);
            }
            logic_->bulk_pending(uint32_t(pending_.size()));
            if (pending_.empty())
                logic_->bulk_idle(u->ep);
            refresh_locked();
            return 0;
        }
    }
    return -EINVAL;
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

/* ------------------------------------------- connections of this process */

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
    cl->maps.emplace_back(reinterpret_cast<uint64_t>(addr), len);
    return 0;
}

/* The mapping at addr goes: no longer counted. */
void UsbDevice::unmap_direct(void* conn, void* addr, size_t len)
{
    Client* cl = static_cast<Client*>(conn);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = cl->maps.begin(); it != cl->maps.end(); ++it)
        if (it->first == reinterpret_cast<uint64_t>(addr)) {
            bus_->usbfs_uncharge(it->second + kMapBookkeeping);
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
        {
            std::lock_guard<std::mutex> d(done_mu_);
            while (!pending_.empty()) {
                Urb* u = pending_.front();
                pending_.pop_front();
                u->status = -EPROTO;
                u->actual = int(u->filled);
                done_.push_back(u);
            }
            for (Urb* u : held_) {
                u->status = -ENODEV;
                u->actual = 0;
                done_.push_back(u);
            }
            held_.clear();
        }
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

/* Copies the processors' cache descriptions of the real sysfs
 * (cpuN/cache/indexK/{level,type,size,...}) into the test bed, which a
 * kernel's sysfs would hold: once the test bed exists every /sys path of the
 * process is read from it, and programs size their copies by those files.
 * Runs before the test bed sets UMOCKDEV_DIR, so it reads the real files. */
std::vector<std::pair<std::string, std::string>> read_cpu_caches()
{
    std::vector<std::pair<std::string, std::string>> files;
    const std::string base = "/sys/devices/system/cpu";
    DIR* cpus = opendir(base.c_str());
    if (!cpus)
        return files;
    while (dirent* c = readdir(cpus)) {
        if (std::strncmp(c->d_name, "cpu", 3) != 0 || c->d_name[3] < '0' || c->d_name[3] > '9')
            continue;
        for (int k = 0; k < 8; ++k) {
            const std::string dir = base + "/" + c->d_name + "/cache/index" + std::to_string(k);
            for (const char* name : {"level", "type", "size", "coherency_line_size", "shared_cpu_list"}) {
                FILE* f = std::fopen((dir + "/" + name).c_str(), "r");
                if (!f)
                    continue;
                char buf[256];
                const size_t n = std::fread(buf, 1, sizeof buf, f);
                std::fclose(f);
                files.emplace_back(dir + "/" + name, std::string(buf, n));
            }
        }
    }
    closedir(cpus);
    return files;
}

void write_into_testbed(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files)
{
    for (const auto& file : files) {
        const std::string path = root + file.first;
        gchar* dir = g_path_get_dirname(path.c_str());
        g_mkdir_with_parents(dir, 0755);
        g_free(dir);
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fwrite(file.second.data(), 1, file.second.size(), f);
            std::fclose(f);
        }
    }
}

}  // namespace

/* Creates the test bed (sets UMOCKDEV_DIR for this process), starts the
 * ticker and hands the preload the entry points for this process's own
 * ioctls. ok() is false when umockdev fails. */
UsbBus::UsbBus()
{
    const auto caches = read_cpu_caches();
    testbed_ = umockdev_testbed_new();
    if (!testbed_)
        return;
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root ? root : "";
    g_free(root);
    write_into_testbed(root_, caches);
    for (auto& n : next_devnum_)
        n = 2; /* device 1 of each bus is its root hub */
    ticker_ = std::thread([this] { ticker(); });
    UsbBus* none = nullptr;
    if (senvora_emu_preload_register_fn reg = preload_register())
        if (g_bus.compare_exchange_strong(none, this)) {
            reg(&kDirectOps);
            registered_ = true;
        }
}

/* Counts n bytes of usbfs memory unless that passes the limit. Any thread. */
bool UsbBus::usbfs_charge(uint64_t n)
{
    const uint64_t limit = usbfs_limit_.load();
    const uint64_t now = usbfs_used_.fetch_add(n) + n;
    if (limit && now > limit) {
        usbfs_used_.fetch_sub(n);
        return false;
    }
    return true;
}

/* The device whose node is devnode and that is still on the bus, or null. */
UsbDevice* UsbBus::device_at(const char* devnode)
{
    std::lock_guard<std::mutex> lock(tick_mu_);
    for (auto& d : devices_)
        if (d->devnode_ == devnode)
            return d.get();
    return nullptr;
}

/* Takes the entry points back from the preload, stops the ticker, removes
 * the test bed (its worker thread stops) and then frees the devices. */
UsbBus::~UsbBus()
{
    if (registered_) {
        if (senvora_emu_preload_register_fn reg = preload_register())
            reg(nullptr);
        g_bus.store(nullptr);
    }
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
        if (d->fifo_fd_ >= 0 && spec.refused)
            fchmod(d->fifo_fd_, 0);
        if (d->fifo_fd_ >= 0) {
            /* One page of pipe: each change of readiness is one read or one
             * write (the pipe's size is rounded up to a page). */
            fcntl(d->fifo_fd_, F_SETPIPE_SZ, 4096);
            std::lock_guard<std::mutex> lock(d->mu_);
            std::lock_guard<std::mutex> ready(d->done_mu_);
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
