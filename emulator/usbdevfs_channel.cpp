/* The channel of a connection of another process: see usbdevfs_channel.h
 * and preload_abi.h. */
#include "usbdevfs_channel.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <umockdev.h>

namespace senvora_emu {

namespace {

/* How long the channel's thread sleeps before it looks whether its
 * connection is still there. */
constexpr long kIdleCheckNs = 50 * 1000 * 1000;

/* Waits while *word is val, at most timeout_ns (shared memory: no private
 * futex). */
void futex_wait(uint32_t* word, uint32_t val, long timeout_ns)
{
    timespec ts{0, timeout_ns};
    syscall(SYS_futex, word, FUTEX_WAIT, val, &ts, nullptr, 0);
}

void futex_wake(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace

/* Creates the channel's shared memory (zeroed, with its size, version and
 * the bus's pid) and its FIFO, full (not ready), in dir. */
Channel::Channel(UsbDevice* dev, UsbDevice::Client* cl, const std::string& dir, unsigned id) : dev_(dev), cl_(cl)
{
    path_ = dir + "/chan-" + std::to_string(getpid()) + "-" + std::to_string(id);
    fifo_path_ = path_ + ".fifo";
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    void* p = MAP_FAILED;
    if (ftruncate(fd, sizeof(senvora_emu_chan)) == 0)
        p = mmap(nullptr, sizeof(senvora_emu_chan), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        unlink(path_.c_str());
        return;
    }
    if (mkfifo(fifo_path_.c_str(), 0600) == 0)
        fifo_fd_ = open(fifo_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd_ < 0) {
        munmap(p, sizeof(senvora_emu_chan));
        unlink(path_.c_str());
        unlink(fifo_path_.c_str());
        return;
    }
    /* One page of pipe: full is "nothing to reap", one page read is ready. */
    fcntl(fifo_fd_, F_SETPIPE_SZ, 4096);
    char page[4096] = {};
    while (write(fifo_fd_, page, sizeof page) > 0) {
    }
    shm_ = static_cast<senvora_emu_chan*>(p);
    shm_->size = sizeof(senvora_emu_chan);
    shm_->version = SENVORA_EMU_CHAN_VERSION;
    shm_->bus_pid = getpid();
}

/* Lets the thread's resources go if it never ran (stop_and_join first). */
Channel::~Channel()
{
    if (thread_.joinable())
        thread_.join();
    release();
}

void Channel::start()
{
    thread_ = std::thread([this] { serve(); });
}

/* Unmaps the shared memory, closes the FIFO and removes both names (the
 * program normally removed them already). */
void Channel::release()
{
    for (auto& v : views_)
        munmap(v.first, v.second);
    views_.clear();
    if (shm_) {
        munmap(shm_, sizeof(senvora_emu_chan));
        shm_ = nullptr;
    }
    if (fifo_fd_ >= 0) {
        close(fifo_fd_);
        fifo_fd_ = -1;
    }
    if (!path_.empty()) {
        unlink(path_.c_str());
        unlink(fifo_path_.c_str());
    }
}

/* Moves what waited for room in the ring into it. Mutex held. */
void Channel::flush_locked()
{
    bool posted = false;
    while (!overflow_.empty()) {
        const uint64_t head = __atomic_load_n(&shm_->head, __ATOMIC_RELAXED);
        const uint64_t tail = __atomic_load_n(&shm_->tail, __ATOMIC_ACQUIRE);
        if (head - tail >= SENVORA_EMU_CHAN_RING)
            break;
        shm_->ring[head % SENVORA_EMU_CHAN_RING] = overflow_.front();
        overflow_.pop_front();
        __atomic_store_n(&shm_->head, head + 1, __ATOMIC_SEQ_CST);
        posted = true;
    }
    if (posted) {
        /* Ready: one page out frees the pipe (a read of an empty one does
         * nothing). The program fills it again when it finds the ring empty. */
        char page[4096];
        if (read(fifo_fd_, page, sizeof page) < 0) {
        }
    }
}

void Channel::post_locked(uint64_t urb, int status, int actual, uint64_t charge)
{
    if (!shm_)
        return;
    overflow_.push_back(senvora_emu_chan_done{urb, status, actual, charge});
    flush_locked();
}

void Channel::mark_gone()
{
    if (!shm_)
        return;
    __atomic_store_n(&shm_->gone, 1u, __ATOMIC_SEQ_CST);
    char page[4096];
    if (read(fifo_fd_, page, sizeof page) < 0) {
    }
}

void Channel::end_locked()
{
    /* The views go with the thread: the controller no longer writes into
     * them (a mapping the client still lists stays counted until the
     * client's record goes). */
    if (cl_)
        for (Mapping& m : cl_->maps)
            m.view = nullptr;
    cl_ = nullptr;
    stop_.store(true);
    if (shm_) {
        __atomic_fetch_add(&shm_->bell, 1u, __ATOMIC_SEQ_CST);
        futex_wake(&shm_->bell);
    }
}

void Channel::stop_and_join()
{
    {
        std::lock_guard<std::mutex> lock(dev_->mu_);
        if (cl_)
            cl_->chan = nullptr;
        end_locked();
    }
    if (thread_.joinable())
        thread_.join();
}

/* Queues the bulk submissions of the submission ring, in order, with the
 * usbfs memory the program counted for them (once the device is gone they
 * fail as the pending ones did). Mutex held; the ring's only consumer. */
void Channel::drain_locked()
{
    if (!shm_ || !cl_)
        return;
    const uint64_t head = __atomic_load_n(&shm_->sub_head, __ATOMIC_ACQUIRE);
    uint64_t tail = __atomic_load_n(&shm_->sub_tail, __ATOMIC_RELAXED);
    if (head - tail > SENVORA_EMU_CHAN_RING) /* the program wrote nonsense */
        tail = head;
    for (; tail != head; ++tail) {
        const senvora_emu_chan_submit e = shm_->subs[tail % SENVORA_EMU_CHAN_RING];
        auto* u = new UsbDevice::Urb;
        u->cl = cl_;
        u->client_addr = e.urb;
        u->type = USBDEVFS_URB_TYPE_BULK;
        u->ep = e.endpoint | 0x80;
        u->buf_addr = e.buffer;
        u->buf_len = e.length;
        u->charge = e.charge;
        if (dev_->unplugged_) {
            u->status = -EPROTO;
            dev_->complete_locked(u);
            continue;
        }
        dev_->queue_urb_locked(u, nullptr);
    }
    __atomic_store_n(&shm_->sub_tail, tail, __ATOMIC_RELEASE);
}

/* SUBMITURB from the slot: as the same-process path checks and queues it,
 * with the URB's copy and the control transfer's buffer from the slot.
 * Mutex held, client alive. */
void Channel::answer_submit()
{
    usbdevfs_urb uu;
    memcpy(&uu, shm_->urb_copy, sizeof uu);
    int r = 0;
    uint8_t* setup = nullptr;
    if (dev_->unplugged_) {
        r = -ENODEV;
    } else if (uu.type == USBDEVFS_URB_TYPE_CONTROL) {
        setup = shm_->data;
        if (uu.buffer_length < 8 || size_t(uu.buffer_length) > sizeof shm_->data ||
            size_t(setup[6] | (setup[7] << 8)) + 8 > size_t(uu.buffer_length))
            r = -EINVAL;
    } else if (!(uu.type == USBDEVFS_URB_TYPE_BULK && (uu.endpoint & 0x80))) {
        r = -EINVAL;
    }
    if (r == 0) {
        auto* u = new UsbDevice::Urb;
        u->cl = cl_;
        u->client_addr = shm_->urb_addr;
        u->type = uu.type;
        u->ep = uu.endpoint;
        u->buf_addr = reinterpret_cast<uint64_t>(uu.buffer);
        u->buf_len = uu.buffer_length;
        r = dev_->queue_urb_locked(u, setup);
    }
    shm_->result = r < 0 ? -1 : 0;
    shm_->err = r < 0 ? -r : 0;
}

/* The answer of a request of the slot: err 0 is success. */
void Channel::answer(int err)
{
    shm_->result = err ? -1 : 0;
    shm_->err = err;
}

/* Drops the client's mappings that overlap [addr, addr + len) (the program
 * unmapped them without telling: its new mapping is there now), their views
 * into gone. Mutex held, client alive. */
void Channel::forget_overlaps_locked(uint64_t addr, uint64_t len, std::vector<std::pair<uint8_t*, size_t>>& gone)
{
    auto& maps = cl_->maps;
    for (auto it = maps.begin(); it != maps.end();) {
        if (it->addr >= addr + len || addr >= it->addr + it->len) {
            ++it;
            continue;
        }
        dev_->bus_->usbfs_uncharge(it->len + kMapBookkeeping);
        for (auto v = views_.begin(); v != views_.end(); ++v)
            if (v->first == it->view) {
                gone.push_back(*v);
                views_.erase(v);
                break;
            }
        it = maps.erase(it);
    }
}

/* REQ_MAP: maps the program's file (its descriptor fd, through /proc) as
 * the program did at addr, and lists it for the controller, counted against
 * the usbfs limit as the bus's own process's mappings are: ENOMEM past it,
 * ENODEV once unplugged or when the file cannot be mapped here. Device
 * mutex not held. */
void Channel::answer_map(uint64_t addr, uint64_t len, int fd)
{
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lock(dev_->mu_);
        if (cl_)
            pid = cl_->pid;
    }
    if (pid <= 0)
        return answer(ENODEV);
    if (addr == 0 || len == 0 || len > (uint64_t(1) << 40) || addr + len < addr || fd < 0)
        return answer(EINVAL);
    const std::string file = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const int vfd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (vfd < 0)
        return answer(ENODEV);
    struct stat st;
    void* p = MAP_FAILED;
    if (fstat(vfd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= len)
        p = mmap(nullptr, size_t(len), PROT_READ | PROT_WRITE, MAP_SHARED, vfd, 0);
    close(vfd);
    if (p == MAP_FAILED)
        return answer(ENODEV);
    uint8_t* view = static_cast<uint8_t*>(p);
    int err = 0;
    std::vector<std::pair<uint8_t*, size_t>> gone;
    {
        HostLock lock(dev_->mu_, dev_->host_waiting_);
        if (!cl_ || dev_->unplugged_ || !dev_->bus_->usbfs_mmap()) {
            err = ENODEV;
        } else if (!dev_->bus_->usbfs_charge(len + kMapBookkeeping)) {
            err = ENOMEM;
        } else {
            forget_overlaps_locked(addr, len, gone);
            cl_->maps.push_back(Mapping{addr, size_t(len), view});
            views_.emplace_back(view, size_t(len));
        }
    }
    if (err)
        gone.emplace_back(view, size_t(len));
    for (auto& g : gone)
        munmap(g.first, g.second);
    answer(err);
}

/* REQ_UNMAP: the program's mapping at addr goes (before the program unmaps
 * it): no longer counted, no longer written, its view unmapped. Device
 * mutex not held. */
void Channel::answer_unmap(uint64_t addr)
{
    std::vector<std::pair<uint8_t*, size_t>> gone;
    {
        HostLock lock(dev_->mu_, dev_->host_waiting_);
        if (cl_)
            for (auto it = cl_->maps.begin(); it != cl_->maps.end(); ++it)
                if (it->addr == addr) {
                    forget_overlaps_locked(it->addr, it->len, gone);
                    break;
                }
    }
    for (auto& g : gone)
        munmap(g.first, g.second);
    answer(0);
}

/* The channel's thread: queues the submissions of the ring and answers
 * each request of the slot; with nothing to do it sleeps on the bell, and
 * every 50 ms looks whether its connection is still open (the program
 * closed the node or ended), ending with it: what the connection left in
 * flight is dropped and its usbfs memory taken back. */
void Channel::serve()
{
    uint32_t seen = 0; /* the last request answered */
    while (!stop_.load()) {
        const uint32_t bell = __atomic_load_n(&shm_->bell, __ATOMIC_SEQ_CST);
        const uint32_t seq = __atomic_load_n(&shm_->req_seq, __ATOMIC_ACQUIRE);
        const bool subs =
            __atomic_load_n(&shm_->sub_head, __ATOMIC_ACQUIRE) != __atomic_load_n(&shm_->sub_tail, __ATOMIC_RELAXED);
        const uint32_t kind =
            seq != seen ? __atomic_load_n(&shm_->req_kind, __ATOMIC_ACQUIRE) : uint32_t(SENVORA_EMU_CHAN_REQ_SUBMIT);
        if (kind != SENVORA_EMU_CHAN_REQ_SUBMIT) {
            /* A mapping's news: mapped and unmapped outside the device's
             * lock (the preload of this process may wrap both). */
            if (kind == SENVORA_EMU_CHAN_REQ_MAP)
                answer_map(shm_->map_addr, shm_->map_len, shm_->map_fd);
            else if (kind == SENVORA_EMU_CHAN_REQ_UNMAP)
                answer_unmap(shm_->map_addr);
            else
                answer(EINVAL);
            seen = seq;
            __atomic_store_n(&shm_->ans_seq, seq, __ATOMIC_RELEASE);
            futex_wake(&shm_->ans_seq);
            continue;
        }
        if (subs || seq != seen) {
            bool answered = false;
            {
                HostLock lock(dev_->mu_, dev_->host_waiting_);
                drain_locked();
                if (seq != seen) {
                    if (!cl_) {
                        shm_->result = -1;
                        shm_->err = ENODEV;
                    } else {
                        flush_locked();
                        answer_submit();
                    }
                    answered = true;
                }
            }
            if (answered) {
                seen = seq;
                __atomic_store_n(&shm_->ans_seq, seq, __ATOMIC_RELEASE);
                futex_wake(&shm_->ans_seq);
            }
            continue;
        }
        /* Asleep: the program rings after it posts when it sees sleeping
         * set; a post it made before is seen in the bell here. */
        __atomic_store_n(&shm_->sleeping, 1u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&shm_->bell, __ATOMIC_SEQ_CST) == bell)
            futex_wait(&shm_->bell, bell, kIdleCheckNs);
        __atomic_store_n(&shm_->sleeping, 0u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&shm_->bell, __ATOMIC_SEQ_CST) != bell)
            continue;
        HostLock lock(dev_->mu_, dev_->host_waiting_);
        if (!cl_)
            break;
        if (cl_->client && !umockdev_ioctl_client_get_connected(cl_->client)) {
            dev_->drop_client_locked(cl_);
            cl_->chan = nullptr;
            end_locked();
            break;
        }
        flush_locked();
    }
    /* Nothing posts any more (the client is gone): what the program did not
     * reap, and what it submitted that was never queued, stops counting
     * with the channel. */
    senvora_emu_chan* detached = nullptr;
    std::vector<std::pair<uint8_t*, size_t>> views;
    {
        std::lock_guard<std::mutex> lock(dev_->mu_);
        uint64_t left = 0;
        const uint64_t head = __atomic_load_n(&shm_->head, __ATOMIC_ACQUIRE);
        const uint64_t tail = __atomic_load_n(&shm_->tail, __ATOMIC_ACQUIRE);
        if (head - tail <= SENVORA_EMU_CHAN_RING) /* else the program wrote nonsense */
            for (uint64_t t = tail; t != head; ++t)
                left += shm_->ring[t % SENVORA_EMU_CHAN_RING].charge;
        const uint64_t sub_head = __atomic_load_n(&shm_->sub_head, __ATOMIC_ACQUIRE);
        const uint64_t sub_tail = __atomic_load_n(&shm_->sub_tail, __ATOMIC_ACQUIRE);
        if (sub_head - sub_tail <= SENVORA_EMU_CHAN_RING)
            for (uint64_t t = sub_tail; t != sub_head; ++t)
                left += shm_->subs[t % SENVORA_EMU_CHAN_RING].charge;
        for (const auto& d : overflow_)
            left += d.charge;
        overflow_.clear();
        if (left)
            dev_->bus_->usbfs_uncharge(left);
        /* A waiting submission is answered: the node is gone. */
        shm_->result = -1;
        shm_->err = ENODEV;
        __atomic_store_n(&shm_->ans_seq, __atomic_load_n(&shm_->req_seq, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
        futex_wake(&shm_->ans_seq);
        detached = shm_;
        shm_ = nullptr;  /* what looks at the channel under the lock now skips it */
        /* The client's maps went with its record (or with its drop). */
        views.swap(views_);
    }
    /* Unmapped outside the device's lock: munmap goes through the preload,
     * whose map lock a thread of this process may hold while it waits for
     * this device (a camera closing its own mappings). */
    munmap(detached, sizeof(senvora_emu_chan));
    for (auto& v : views)
        munmap(v.first, v.second);
    release();
    finished_.store(true);
}

}  // namespace senvora_emu
