/* A channel of a connection of another process (preload_abi.h): shared
 * memory through which the program's bulk submissions reach a thread of the
 * bus that serves only this connection, and through which its completions
 * go back in a ring that the program reaps in its own process, with a FIFO
 * of its own whose readiness follows the ring. Private to the emulated bus.
 *
 * Ownership: the device owns its channels; the channel's thread owns the
 * shared memory, the FIFO and the views of the program's usbfs mappings,
 * and lets them go when the connection ends.
 * The client record and the channel point at each other while both live;
 * both pointers are guarded by the device mutex. */
#ifndef SENVORA_EMU_USBDEVFS_CHANNEL_H
#define SENVORA_EMU_USBDEVFS_CHANNEL_H

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "usbdevfs_private.h"

namespace senvora_emu {

class Channel {
public:
    /* Makes the shared memory and the FIFO for client cl of dev in dir;
     * ok() is false when that failed. Mutex held. */
    Channel(UsbDevice* dev, UsbDevice::Client* cl, const std::string& dir, unsigned id);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool ok() const { return shm_ != nullptr; }
    /* Whether the program took the channel into use (mutex held): until
     * then its completions go the way of any other client's. */
    bool attached_locked() const { return shm_ && __atomic_load_n(&shm_->attached, __ATOMIC_SEQ_CST); }
    const std::string& path() const { return path_; }
    /* Starts the thread that serves the connection's submissions. */
    void start();
    /* Posts completion u of the connection (mutex held): the ring gets its
     * status, the FIFO becomes ready. The caller frees u's record. */
    void post_locked(uint64_t urb, int status, int actual, uint64_t charge);
    /* Queues the submissions the program put in the ring (mutex held): a
     * discard or an unplug sees them pending. */
    void drain_locked();
    /* The device went: an empty ring now reaps ENODEV. */
    void mark_gone();
    /* The connection ended (mutex held): the thread stops on its own. */
    void end_locked();
    /* Whether the thread has ended (then joining it does not wait). */
    bool finished() const { return finished_.load(); }
    /* Stops the thread (device mutex not held) and waits for it. */
    void stop_and_join();

    UsbDevice::Client* client_locked() const { return cl_; }

private:
    void serve();
    void answer_submit();
    void answer_map(uint64_t addr, uint64_t len, int fd);
    void answer_unmap(uint64_t addr);
    void forget_overlaps_locked(uint64_t addr, uint64_t len, std::vector<std::pair<uint8_t*, size_t>>& gone);
    void answer(int err);
    void flush_locked();
    void release();

    UsbDevice* dev_;
    UsbDevice::Client* cl_;                 /* null once the connection ended */
    senvora_emu_chan* shm_ = nullptr;
    std::string path_, fifo_path_;
    int fifo_fd_ = -1;
    std::deque<senvora_emu_chan_done> overflow_; /* posted while the ring was full */
    /* The bus's views of the program's usbfs mappings (mutex held): listed
     * in the client's maps while the controller may write into them, and
     * unmapped only outside the device's lock once they are not. */
    std::vector<std::pair<uint8_t*, size_t>> views_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace senvora_emu

#endif
