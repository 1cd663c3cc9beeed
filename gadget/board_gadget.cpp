/* One board on one USB device controller; see board_gadget.h. */
#include "board_gadget.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <linux/usb/ch9.h>
#include <unistd.h>

namespace senvora_gadget {

namespace {

constexpr uint8_t kBulkEp = 0x82;
/* Bytes per bulk write: a multiple of both packet sizes. Small enough that
 * a stop loses little already queued, large enough that the controller
 * moves whole transfers per call. */
constexpr size_t kChunk = 128 * 1024;

/* A bulk sink that writes into the gadget's transfer buffer. */
class BufferSink : public senvora_emu::BulkSink {
public:
    BufferSink(uint8_t* buf, size_t cap) : buf_(buf), cap_(cap) {}
    bool write(size_t off, const uint8_t* src, size_t len) override
    {
        if (!buf_ || off > cap_ || len > cap_ - off)
            return false;
        memcpy(buf_ + off, src, len);
        return true;
    }
    uint8_t* direct() override { return buf_; }

private:
    uint8_t* buf_;
    size_t cap_;
};

void on_interrupt(int) {}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

/* See board_gadget.h. */
void install_interrupt_signal()
{
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: blocking ioctls return EINTR */
    sigaction(SIGUSR1, &sa, nullptr);
}

BoardGadget::BoardGadget(const senvora_emu_board_config& cfg, std::string udc)
    : cfg_(cfg), udc_(std::move(udc)), board_(cfg), packet_(cfg.speed >= 5000 ? 1024 : 512)
{
}

BoardGadget::~BoardGadget()
{
    if (bulk_.joinable())
        bulk_.join();
}

/* See board_gadget.h. */
int BoardGadget::run()
{
    control_thread_ = pthread_self();
    bool bound_once = false;
    int refused = 0;
    while (!stop_) {
        if (unplugged_) {
            sleep_ms(10);
            continue;
        }
        const int r = session();
        if (r < 0) {
            /* A controller still unbinding from the last session refuses
             * for a moment; one that never binds is an error. */
            if (!bound_once && ++refused > 50)
                return 1;
            sleep_ms(100);
            continue;
        }
        bound_once = true;
        if (!stop_ && !unplugged_)
            fprintf(stderr, "senvora-gadget: %s: the host link dropped; binding the controller again\n",
                    udc_.c_str());
    }
    return 0;
}

void BoardGadget::soft_disconnect()
{
    unplugged_ = true;
    const std::string path = "/sys/class/udc/" + udc_ + "/soft_connect";
    if (FILE* f = fopen(path.c_str(), "w")) {
        fputs("disconnect", f);
        fclose(f);
    }
    /* The session ends (the control loop may be blocked in an event wait). */
    for (int i = 0; i < 2500 && in_session_; ++i) {
        const pthread_t t = control_thread_.load();
        if (t)
            pthread_kill(t, SIGUSR1);
        sleep_ms(2);
    }
}

void BoardGadget::reconnect() { unplugged_ = false; }

void BoardGadget::request_stop()
{
    stop_ = true;
    const pthread_t t = control_thread_.load();
    if (t)
        pthread_kill(t, SIGUSR1);
}

/* One binding of the controller: the control loop until the stop or a
 * failure. Returns 0, or a negative errno when the controller cannot be
 * bound (stderr says why). Control loop thread. */
int BoardGadget::session()
{
    const char* what = "";
    const int speed = cfg_.speed >= 5000 ? USB_SPEED_SUPER : USB_SPEED_HIGH;
    const int r = gadget_.start("dummy_udc", udc_, speed, &what);
    if (r < 0) {
        if (!said_busy_ || r != -EBUSY)
            fprintf(stderr, "senvora-gadget: %s: %s: %s\n", udc_.c_str(), what, strerror(-r));
        said_busy_ = said_busy_ || r == -EBUSY;
        return r;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        ep_ = -1;
        configured_ = false;
        session_over_ = false;
        failed_ = false;
    }
    in_session_ = true;
    std::atomic<bool> bulk_done{false};
    bulk_ = std::thread([this, &bulk_done] {
        bulk_loop();
        bulk_done = true;
    });
    while (!stop_ && !unplugged_) {
        Event ev;
        uint8_t setup[8];
        const int e = gadget_.fetch_event(&ev, setup);
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (failed_)
                break;
        }
        if (e == -EINTR)
            continue;
        if (e < 0) {
            fprintf(stderr, "senvora-gadget: %s: fetching an event: %s\n", udc_.c_str(), strerror(-e));
            break;
        }
        if (ev == Event::Control)
            handle_control(setup);
        if (!gadget_.running())
            break;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        session_over_ = true;
        configured_ = false;
    }
    cv_.notify_all();
    while (!bulk_done) {
        pthread_kill(bulk_.native_handle(), SIGUSR1);
        sleep_ms(2);
    }
    bulk_.join();
    gadget_.stop();
    in_session_ = false;
    return 0;
}

/* Whether the board streams (free-running, or a triggered frame due).
 * Mutex held. */
bool BoardGadget::streaming_locked()
{
    senvora_emu_stream_state s{};
    board_.stream_state(&s);
    return s.streaming != 0;
}

/* The host set the configuration: the bulk endpoint is enabled (once per
 * binding) and the writer may send. Control loop thread. */
void BoardGadget::configured()
{
    std::lock_guard<std::mutex> lk(mu_);
    if (ep_ < 0) {
        const std::vector<uint8_t> d =
            senvora_emu::board_descriptors(cfg_.vid, cfg_.pid, cfg_.bcd_device, cfg_.bcd_usb, cfg_.speed);
        ep_ = gadget_.ep_enable(d.data() + 18 + 9 + 9);
        if (ep_ < 0) {
            fprintf(stderr, "senvora-gadget: %s: enabling endpoint 0x82: %s\n", udc_.c_str(), strerror(-ep_));
            return;
        }
        gadget_.configure();
    }
    configured_ = true;
    cv_.notify_all();
}

/* One control request, answered by the board model; the reply, the status
 * or a stall goes back through endpoint 0. A request
 * that stopped the stream makes data already queued stale. */
void BoardGadget::handle_control(const uint8_t setup[8])
{
    const bool in = setup[0] & USB_DIR_IN;
    const bool standard = (setup[0] & USB_TYPE_MASK) == USB_TYPE_STANDARD;
    const uint16_t length = uint16_t(setup[6] | (setup[7] << 8));
    std::vector<uint8_t> data(length);
    /* The data stage of an OUT request comes first: the board acts on the
     * bytes. raw_gadget cannot stall after it, so a request the board
     * refuses then is acknowledged (and logged by the board as refused). */
    if (!in && length > 0) {
        const int r = gadget_.ep0_read(data.data(), length);
        if (r < 0)
            return;
    }
    int st;
    uint32_t actual = 0;
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        const bool before = streaming_locked();
        st = board_.control(setup, data.data(), &actual);
        if (before && !streaming_locked()) {
            ++stop_gen_;
            stopped = true;
        }
    }
    if (standard && setup[1] == USB_REQ_SET_CONFIGURATION && st == 0) {
        if (setup[2] != 0) {
            configured();
        } else {
            std::lock_guard<std::mutex> lk(mu_);
            configured_ = false;
        }
    }
    if (st == senvora_emu::kControlHold) {
        /* No answer: the host's timeout ends the request. */
    } else if (st < 0 && (in || length == 0)) {
        gadget_.ep0_stall();
    } else if (in) {
        gadget_.ep0_write(data.data(), actual);
    } else if (length == 0) {
        gadget_.ep0_read(nullptr, 0);
    } else if (st < 0) {
        fprintf(stderr, "senvora-gadget: %s: request 0x%02x refused after its data stage (acknowledged)\n",
                udc_.c_str(), setup[1]);
    }
    if (stopped)
        interrupt_bulk();
    cv_.notify_all();
}

/* The stream stopped: a bulk write in flight holds data of a dropped frame.
 * It is interrupted (raw_gadget takes the request back); the signal is
 * repeated until the writer has seen the stop, since it may arrive just
 * before the writer blocks. Control loop thread. */
void BoardGadget::interrupt_bulk()
{
    for (int i = 0; i < 50; ++i) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!bulk_in_write_ || write_gen_ == stop_gen_)
                return;
        }
        pthread_kill(bulk_.native_handle(), SIGUSR1);
        sleep_ms(1);
    }
}

/* The bulk writer: fills a buffer from the board model as a bulk IN URB
 * would be filled and sends it; a transfer the board ends with a short
 * packet at a packet boundary gets a zero-length packet. A write that fails
 * because the host went away waits for the next configuration. Bulk thread. */
void BoardGadget::bulk_loop()
{
    EpBuffer buf(kChunk);
    if (!buf.data()) {
        fprintf(stderr, "senvora-gadget: %s: no memory for the bulk buffer\n", udc_.c_str());
        return;
    }
    size_t filled = 0;
    uint64_t gen = 0;
    std::unique_lock<std::mutex> lk(mu_);
    while (!session_over_) {
        if (!configured_) {
            cv_.wait(lk);
            continue;
        }
        if (gen != stop_gen_) {
            filled = 0; /* bytes of a frame the stop dropped */
            gen = stop_gen_;
        }
        int64_t wake = 0;
        const int64_t now = senvora_emu::mono_ns();
        if (!board_.bulk_ready(kBulkEp, now, &wake)) {
            const int64_t until = wake > now ? std::min<int64_t>(wake, now + 20000000) : now + 20000000;
            cv_.wait_for(lk, std::chrono::nanoseconds(until - now));
            continue;
        }
        BufferSink sink(buf.data(), buf.capacity());
        const int st = board_.bulk_fill(kBulkEp, sink, buf.capacity(), &filled);
        if (st == 1) {
            cv_.wait_for(lk, std::chrono::milliseconds(1));
            continue;
        }
        const size_t len = filled;
        filled = 0;
        if (st < 0)
            continue; /* a stalled transfer: nothing to send */
        const bool zlp = board_.fill_ended_transfer() && len > 0 && len % packet_ == 0;
        const int ep = ep_;
        bulk_in_write_ = true;
        write_gen_ = gen;
        lk.unlock();
        const int r = gadget_.ep_write(ep, buf, len, zlp);
        lk.lock();
        bulk_in_write_ = false;
        write_gen_ = stop_gen_;
        if (r >= 0 || r == -EINTR)
            continue; /* sent, or interrupted by a stop or the session's end */
        /* The host link dropped (a reset, a disconnect): raw_gadget has no
         * event for it and, on dummy_hcd, only a new binding is enumerated
         * again. Wake the control loop until it ends the session. */
        configured_ = false;
        failed_ = true;
        while (!session_over_) {
            pthread_kill(control_thread_.load(), SIGUSR1);
            cv_.wait_for(lk, std::chrono::milliseconds(5));
        }
    }
}

}  // namespace senvora_gadget
