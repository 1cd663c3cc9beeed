/* The plain-libusb reference of the end-to-end benchmark: the same emulated
 * boards read with 32 transfers in flight and nothing decoded, optionally
 * with one copy of every transfer into frame slots. */
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "e2e_common.h"
#include "frame_copy.h"
#include "senvora_emu.h"

namespace e2e {
namespace {

/* What the emulated board delivers to plain libusb: 32 transfers of
 * `transfer` bytes in flight, resubmitted at once, nothing decoded. With
 * slots, the completion also copies each transfer once into six frame slots
 * in turn (the least any library must do: one copy per image byte), with the
 * library's own slot copy (frame_copy: streaming stores where the library's
 * assemblers use them). */
struct RawRing {
    std::atomic<uint64_t> bytes{0};
    bool stop = false;
    std::vector<uint8_t*> slots;
    size_t slotBytes = 0, slot = 0, off = 0;
    bool streaming = false;

    void copy(const uint8_t* src, size_t n) {
        while (n) {
            const size_t k = std::min(n, slotBytes - off);
            frame_copy(slots[slot] + off, src, k, streaming);
            src += k;
            n -= k;
            off += k;
            if (off == slotBytes) {
                off = 0;
                slot = (slot + 1) % slots.size();
            }
        }
    }
    static void LIBUSB_CALL done(libusb_transfer* t) {
        RawRing* r = static_cast<RawRing*>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED) {
            r->bytes += static_cast<uint64_t>(t->actual_length);
            if (!r->slots.empty()) r->copy(t->buffer, size_t(t->actual_length));
        }
        if (!r->stop && t->status != LIBUSB_TRANSFER_CANCELLED) libusb_submit_transfer(t);
    }
};

/* One emulated board read by plain libusb on a context of its own: 32
 * transfers of `transfer` bytes resubmitted at once, and with `copy` one copy
 * of each transfer into six frame slots (RawRing). */
struct RawBoard {
    libusb_context* ctx = nullptr;
    libusb_device_handle* dev = nullptr;
    RawRing ring;
    std::vector<libusb_transfer*> xfers;
    std::vector<uint8_t*> bufs;
    double cpu = 0; /* thread CPU of the last run() */

    /* Opens a free board of this configuration and starts its stream;
     * false when none can be opened. */
    bool open(const senvora_emu_board_config& bc, const Format& f, int transfer, bool copy) {
        if (libusb_init(&ctx)) return false;
        dev = openFree(bc);
        if (!dev) return false;
        /* Start the stream as the library does: 0xA1 on USB 3 boards, then
         * the CPLD's capture control (register 3: 0xC0, 0x40, 0x00). */
        if (bc.speed == 5000) libusb_control_transfer(dev, 0x40, 0xA1, 0, 0, nullptr, 0, 1000);
        for (unsigned char v : {0xC0, 0x40, 0x00}) {
            unsigned char b = v;
            libusb_control_transfer(dev, 0x40, 0xD7, 0x46 * 256, 3 * 256, &b, 1, 1000);
        }
        /* Page-aligned transfer buffers and slots, as the library's. */
        auto page = [](size_t n) { return static_cast<uint8_t*>(aligned_alloc(4096, (n + 4095) / 4096 * 4096)); };
        for (int i = 0; i < 32; ++i) bufs.push_back(page(size_t(transfer)));
        if (copy) {
            ring.slotBytes = size_t(f.width) * f.height * f.pixelBytes * (f.mode == FORMAT_MODE_YUV ? 2 : 1);
            for (int i = 0; i < 6; ++i) ring.slots.push_back(page(ring.slotBytes));
            ring.streaming = frame_copy_streaming_pays(ring.slotBytes, f.mode);
        }
        for (int i = 0; i < 32; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, dev, 0x82, bufs[i], transfer, RawRing::done, &ring, 5000);
            libusb_submit_transfer(t);
            xfers.push_back(t);
        }
        return true;
    }
    /* The first board of this vid/pid on ctx that nobody has claimed yet,
     * opened with interface 0 claimed; null if none. */
    libusb_device_handle* openFree(const senvora_emu_board_config& bc) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device_handle* found = nullptr;
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor d;
            libusb_device_handle* h = nullptr;
            if (libusb_get_device_descriptor(list[i], &d) || d.idVendor != bc.vid || d.idProduct != bc.pid ||
                libusb_open(list[i], &h))
                continue;
            if (libusb_claim_interface(h, 0) == 0)
                found = h;
            else
                libusb_close(h);
        }
        if (list) libusb_free_device_list(list, 1);
        return found;
    }
    /* Handles this board's events for `seconds`. Own thread. */
    void run(double seconds) {
        const double c0 = cpu_now(), t0 = now();
        while (now() - t0 < seconds) libusb_handle_events(ctx);
        cpu = cpu_now() - c0;
    }
    static double cpu_now() { return e2e::cpu(CLOCK_THREAD_CPUTIME_ID); }
    ~RawBoard() {
        ring.stop = true;
        for (libusb_transfer* t : xfers) libusb_cancel_transfer(t);
        const double until = now() + 1.0;
        timeval tv{0, 100000};
        while (!xfers.empty() && now() < until) libusb_handle_events_timeout(ctx, &tv);
        for (libusb_transfer* t : xfers) libusb_free_transfer(t);
        for (uint8_t* b : bufs) std::free(b);
        for (uint8_t* b : ring.slots) std::free(b);
        if (dev) {
            libusb_release_interface(dev, 0);
            libusb_close(dev);
        }
        if (ctx) libusb_exit(ctx);
    }
};

}  // namespace

/* Plain libusb on n boards at once, each on its own context and thread
 * (n = state.range(0) with boardsArg, else one board):
 * the reference the library's own capture is measured against. Nothing is
 * shared in software between the boards, so what n boards reach together is
 * what this machine allows n independent streams. */
RunFigures runRaw(const char* preset, const Format* f, int n, int transfer, bool copy, double seconds,
                  double warmUp) {
    RunFigures out;
    out.boards = n;
    senvora_emu* emu = senvora_emu_new();
    if (!emu) {
        out.error = "no emulated bus";
        return out;
    }
    senvora_emu_set_usbfs_memory_mb(emu, 256);
    {
        std::vector<std::unique_ptr<RawBoard>> boards;
        for (int i = 0; i < n; ++i) {
            senvora_emu_board_config bc;
            senvora_emu_board_config_init(&bc, preset);
            bc.width = f->width;
            bc.height = f->height;
            bc.pixel_bytes = f->pixelBytes;
            bc.format = f->mode;
            bc.serial[15] = static_cast<uint8_t>('0' + i);
            boards.emplace_back(new RawBoard);
            if (!senvora_emu_add_board(emu, &bc) || !boards.back()->open(bc, *f, transfer, copy)) {
                out.error = "cannot open the emulated board with libusb";
                boards.clear();
                senvora_emu_free(emu);
                return out;
            }
        }
        auto runAll = [&](double s) {
            std::vector<std::thread> t;
            for (auto& b : boards) t.emplace_back(&RawBoard::run, b.get(), s);
            for (auto& x : t) x.join();
        };
        if (warmUp > 0) runAll(warmUp);
        for (auto& b : boards) b->ring.bytes = 0;
        const double t0 = now(), c0 = cpu(CLOCK_PROCESS_CPUTIME_ID);
        runAll(seconds);
        const double wall = now() - t0, c = cpu(CLOCK_PROCESS_CPUTIME_ID) - c0;
        double host = 0, minMBps = 1e30;
        uint64_t bytes = 0;
        for (auto& b : boards) {
            bytes += b->ring.bytes;
            host += b->cpu;
            minMBps = std::min(minMBps, b->ring.bytes / wall / 1e6);
        }
        const double gb = bytes / 1e9;
        out.wall = wall;
        out.bytes = bytes;
        out.MBps = bytes / wall / 1e6;
        out.MBpsPerBoardMin = minMBps;
        out.framesPerS = bytes / double(frameBytes(*f)) / wall;
        out.hostCpuPerGB = gb > 0 ? host / gb : 0;
        out.processCpuPerGB = gb > 0 ? c / gb : 0;
        if (bytes == 0) out.error = "no transfer completed";
    }
    senvora_emu_free(emu);
    return out;
}

}  // namespace e2e
