/* One emulated camera board on one USB device controller through
 * raw_gadget: the board model (emulator/board.h) answers the host's control
 * requests and makes the bulk stream, as on the emulated bus.
 *
 * Threads: run() is the control loop (events, endpoint 0) and starts the
 * bulk writer thread; both take the board's mutex around every board call.
 * When the host link drops under a transfer (a reset, a disconnect),
 * run() closes the controller and binds again, as a board's firmware
 * re-enumerates: the host sees the board come back. A soft disconnect
 * (soft_disconnect) leaves the bus until reconnect(). */
#ifndef SENVORA_GADGET_BOARD_GADGET_H
#define SENVORA_GADGET_BOARD_GADGET_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "board.h"
#include "raw_gadget.h"

namespace senvora_gadget {

class BoardGadget {
public:
    /* The board from cfg on controller `udc` (e.g. dummy_udc.0). */
    BoardGadget(const senvora_emu_board_config& cfg, std::string udc);
    ~BoardGadget();

    /* Serves the board until request_stop(); returns 0, or 1 when the
     * controller cannot be bound at all (message on stderr). Control loop
     * thread. */
    int run();
    /* Asks run() to return; any thread (not a signal handler). */
    void request_stop();
    /* Soft disconnect: the controller's pull-up goes off (its soft_connect),
     * the board leaves the bus and stays off until reconnect(). Returns
     * when the session has ended (at most 5 s). Any thread but run()'s. */
    void soft_disconnect();
    /* Binds again after a soft disconnect: the host enumerates the board
     * anew, which keeps its memories. */
    void reconnect();

private:
    int session();
    void handle_control(const uint8_t setup[8]);
    void configured();
    void bulk_loop();
    void interrupt_bulk();
    bool streaming_locked();

    senvora_emu_board_config cfg_;
    std::string udc_;
    senvora_emu::Board board_;
    std::mutex mu_;                 /* guards board_ and the fields below */
    std::condition_variable cv_;    /* bulk writer: state changes */
    RawGadget gadget_;
    int ep_ = -1;                   /* bulk endpoint handle of this session */
    bool configured_ = false;       /* the host set the configuration */
    bool session_over_ = false;     /* the control loop ends the session */
    bool failed_ = false;           /* the bulk writer found raw_gadget failed */
    uint64_t stop_gen_ = 0;         /* counts stream stops: data in flight is stale */
    std::atomic<bool> stop_{false};
    std::atomic<bool> unplugged_{false}; /* soft-disconnected, not yet reconnected */
    std::atomic<bool> in_session_{false};
    std::thread bulk_;
    std::atomic<pthread_t> control_thread_{};
    bool bulk_in_write_ = false;    /* the writer is in (or entering) a write */
    uint64_t write_gen_ = 0;        /* stop_gen_ the writer last saw */
    bool said_busy_ = false;        /* a refused binding was reported once */
    size_t packet_ = 512;           /* wMaxPacketSize of the bulk endpoint */
};

/* Installs the no-op handler of the signal that interrupts blocking
 * raw_gadget calls (SIGUSR1, without SA_RESTART). Once, before any thread. */
void install_interrupt_signal();

}  // namespace senvora_gadget

#endif
