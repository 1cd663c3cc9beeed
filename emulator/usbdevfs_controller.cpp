/* The emulated host controller: how bulk IN transfers get their data. The
 * controller thread fills the pending bulk URBs of connections whose memory
 * it can write outside their ioctls, straight into their buffers as DMA
 * does; the others are filled inside their own reap. The queues, readiness
 * and completion are the device's (usbdevfs_device.cpp). See usbdevfs.h. */
#include "usbdevfs_private.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/uio.h>

#include <umockdev.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace senvora_emu {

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

/* A bulk sink for one URB: view, when not null, is the bus's own mapping
 * of the URB's buffer (usbfs memory of a channel's program). */
class UrbSink : public BulkSink {
public:
    UrbSink(Access a, pid_t pid, uint64_t addr, size_t len, uint8_t* local, uint8_t* view)
        : access_(a), pid_(pid), addr_(addr), len_(len), local_(local), view_(view)
    {
    }
    bool write(size_t off, const uint8_t* src, size_t n) override
    {
        if (off > len_ || n > len_ - off)
            return false;
        if (n == 0)
            return true;
        if (view_) {
            dma_write(view_ + off, src, n);
            return true;
        }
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
        if (view_)
            return view_;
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
    uint8_t* view_;
};
}  // namespace

/* Whether the controller fills cl's bulk URBs (it can write cl's memory
 * outside cl's ioctls); else they are filled inside cl's reap. */
bool UsbDevice::filled_elsewhere(const Client* cl) const { return cl->access != Access::Resolve; }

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
    /* A channel's program's usbfs memory is mapped here too: written as
     * memory of this process. */
    uint8_t* view = nullptr;
    if (cl->access == Access::OtherProcess)
        for (const Mapping& m : cl->maps)
            if ((view = m.lookup(u->buf_addr, uint64_t(u->buf_len > 0 ? u->buf_len : 0))))
                break;
    UrbSink sink(cl->access, cl->pid, u->buf_addr, size_t(u->buf_len), local ? local->data : nullptr, view);
    int st = logic_->bulk_fill(u->ep, sink, size_t(u->buf_len), &u->filled);
    if (local)
        g_object_unref(local);
    if (st == 1)
        return false;
    u->status = st;
    u->actual = int(u->filled);
    return true;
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
            complete_locked(u);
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

}  // namespace senvora_emu
