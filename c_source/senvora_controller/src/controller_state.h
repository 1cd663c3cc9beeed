// What the controller's units share: the controller record and the helpers
// every entry point uses to begin and end a call into its interpreter.
// Internal to the controller; callers use senvora_controller.h.
#ifndef SENVORA_CONTROLLER_STATE_H
#define SENVORA_CONTROLLER_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <lua.hpp>

#include "senvora_controller.h"

extern "C" {

/* One controller. Created by init_controller (or for one description by
 * describe_controls), freed by deinit_controller. */
struct controller_state {
    lua_State* lua_state;      /* owned */
    std::atomic<bool> stop;    /* set by interrupt_ctrl, consumed when a call ends on it */
    uint64_t budget;           /* hook periods a call may run; 0: unlimited */
    uint64_t used;             /* hook periods the current call has run */
    Control* controls;         /* caller's array of the last register_ctrls; borrowed */
    uint32_t controls_length;  /* records in controls */
    write_reg_cb_t write_reg_cb;
    read_reg_cb_t read_reg_cb;
    vr_cb_t get_vr_cb;         /* device-to-host vendor request */
    vr_cb_t send_vr_cb;        /* host-to-device vendor request */
    log_cb_t log_cb;           /* may be null */
    void* userdata;            /* handed to every callback; set by set_ctrl */
    size_t memory_used;        /* bytes the interpreter holds (limited_alloc) */
    size_t memory_limit;       /* bytes it may hold (script_memory_limit) */
    bool memory_refused;       /* an allocation was refused since the last report */
};

}  // extern "C"

namespace controller_detail {

/* Size of the text buffer for "%s not a function\n" and the like. */
constexpr size_t kMessageSize = 256;

/* Hook periods a declaration script may run in the scratch interpreter of
 * describe_controls (about 10^8 instructions, well under a second). */
constexpr uint64_t kDescribeBudget = 100000;

/* The global through which the board functions find their controller. */
constexpr char kCtrlStateGlobal[] = "ctrl_state";

/* A controller around a fresh interpreter with the stop hook installed and
 * no callbacks; null when either cannot be allocated. Any thread. */
controller_state* new_controller();

/* Passes the error value on top of the stack to the log callback (when set)
 * and pops it; after a refused allocation the text says how to allow more. */
void report_error(controller_state* st);

/* Passes a text of the controller's own to the log callback, when set. */
void report_text(controller_state* st, const char* text);

/* The argument at idx as a signed 64-bit integer (see its definition). */
int64_t arg_to_int64(lua_State* L, int idx);

/* Starts a fresh instruction and memory account for one run of script code. */
inline void reset_budget(controller_state* st) {
    st->used = 0;
    st->memory_refused = false;
}

/* The start of a call that runs script code for userdata: false (after
 * saying so to the log, the request consumed) when a stop request is
 * pending; else the callbacks get userdata and the account starts afresh. */
inline bool begin_call(controller_state* st, void* userdata) {
    if (st->stop.exchange(false)) {
        report_text(st, "control script interrupted");
        return false;
    }
    st->userdata = userdata;
    reset_budget(st);
    return true;
}

/* The end of a call whose script code failed: a stop request that ended it
 * is consumed, and the error on top of the stack is reported and popped. */
inline void fail_call(controller_state* st) {
    if (st->stop.load()) {
        st->stop.store(false);
    }
    report_error(st);
}

}  // namespace controller_detail

#endif
