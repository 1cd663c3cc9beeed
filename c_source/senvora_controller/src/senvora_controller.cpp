// Script controller: one Lua 5.4 interpreter per controller, holding the
// chunks of the registered controls and running a control's function with a
// clamped value. Scripts reach the board only through four C functions
// installed as globals (readReg, writeReg, SendVR, GetVR), each forwarding to
// one of the owner's callbacks with the owner's user-data pointer.
//
// The controller starts no thread and takes no lock: one controller is used
// by one thread at a time, and every callback runs synchronously on it. The
// one exception is interrupt_ctrl, which any thread or a signal handler may
// call: it sets an atomic flag that a count hook in the interpreter reads.
#include "senvora_controller.h"
#include "controller_extras.h"
#include "controller_state.h"

#include <atomic>
#include <new>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <lua.hpp>

#include "log.h"

using namespace controller_detail;

extern "C" {

/* The four board functions installed as Lua globals (defined below). */
static int read_reg_stub(lua_State* L);
static int write_reg_stub(lua_State* L);
static int send_vr_stub(lua_State* L);
static int get_vr_stub(lua_State* L);
static lua_State* open_lua(lua_State* L);

}  // extern "C"

namespace {

/* Bytes a script can move through one SendVR or GetVR call. Table elements
 * beyond it are ignored, and the byte count given to the callback never
 * exceeds it, so a callback never reads or writes past the buffer. */
constexpr uint32_t kVrBufferSize = 16;

/* Instructions between two looks at the stop flag. Small enough that a stop
 * takes effect within microseconds, large enough to cost nothing measurable. */
constexpr int kHookPeriod = 1000;

static_assert(std::atomic<bool>::is_always_lock_free, "interrupt_ctrl must be async-signal-safe");

/* The controller that owns an interpreter, kept in the state's extra space
 * (copied into every coroutine) by init_controller. Null for a bare init_lua
 * state. Runs on the calling thread. */
controller_state* owner_of(lua_State* L) {
    controller_state* owner = nullptr;
    std::memcpy(&owner, lua_getextraspace(L), sizeof owner);
    return owner;
}

/* Count hook of every controller interpreter: ends the running script with
 * an error once interrupt_ctrl set the stop flag, or once a call used up its
 * instruction budget. Runs on the script's thread. */
void stop_hook(lua_State* L, lua_Debug*) {
    controller_state* st = owner_of(L);
    if (st == nullptr) {
        return;
    }
    if (st->stop.load(std::memory_order_relaxed)) {
        luaL_error(L, "control script interrupted");
    }
    if (st->budget != 0 && ++st->used > st->budget) {
        luaL_error(L, "control script runs too long (more than %I instructions)",
                   static_cast<lua_Integer>(kDescribeBudget * kHookPeriod));
    }
}

/* The published controller: the value of the global ctrl_state when it is the
 * address of the controller owning this interpreter, else null (nothing
 * published yet, or a script put something else there). A script cannot make
 * the functions call through memory that is not a controller. */
controller_state* published_controller(lua_State* L) {
    lua_getglobal(L, kCtrlStateGlobal);
    void* p = lua_islightuserdata(L, -1) ? lua_touserdata(L, -1) : nullptr;
    lua_pop(L, 1);
    controller_state* owner = owner_of(L);
    return (p != nullptr && p == owner) ? owner : nullptr;
}

}  // namespace

/* Converts the argument at idx to a signed 64-bit integer: integers and
 * integral values exactly, other numbers and numeric strings truncated toward
 * zero, NaN as 0, values beyond the 64-bit range saturated; anything else
 * (missing argument included) is 0. Never raises a Lua error. */
int64_t controller_detail::arg_to_int64(lua_State* L, int idx) {
    int ok = 0;
    lua_Integer i = lua_tointegerx(L, idx, &ok);
    if (ok) {
        return static_cast<int64_t>(i);
    }
    lua_Number d = lua_tonumberx(L, idx, &ok);
    if (!ok || std::isnan(d)) {
        return 0;
    }
    if (d >= 9223372036854775808.0) {
        return INT64_MAX;
    }
    if (d < -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(d);  // truncates toward zero, in range here
}

namespace {

/* The low 32 / 16 / 8 bits of the argument at idx in two's complement. */
uint32_t arg_u32(lua_State* L, int idx) { return static_cast<uint32_t>(static_cast<uint64_t>(arg_to_int64(L, idx))); }
uint16_t arg_u16(lua_State* L, int idx) { return static_cast<uint16_t>(static_cast<uint64_t>(arg_to_int64(L, idx))); }
uint8_t arg_u8(lua_State* L, int idx) { return static_cast<uint8_t>(static_cast<uint64_t>(arg_to_int64(L, idx))); }

/* Number of table elements a vendor-request buffer carries: the raw length
 * of the table at idx, at most the buffer size. */
uint32_t vr_element_count(lua_State* L, int idx) {
    lua_Unsigned n = lua_rawlen(L, idx);
    return n < kVrBufferSize ? static_cast<uint32_t>(n) : kVrBufferSize;
}

/* Fills buf with the low bytes of the first count raw elements of the table
 * at idx. */
void table_to_buffer(lua_State* L, int idx, uint32_t count, uint8_t* buf) {
    for (uint32_t i = 0; i < count; ++i) {
        lua_rawgeti(L, idx, static_cast<lua_Integer>(i) + 1);
        buf[i] = arg_u8(L, -1);
        lua_pop(L, 1);
    }
}

/* Stores the first count bytes of buf into elements 1..count of the table at
 * idx, raw. */
void buffer_to_table(lua_State* L, int idx, uint32_t count, const uint8_t* buf) {
    for (uint32_t i = 0; i < count; ++i) {
        lua_pushnumber(L, static_cast<lua_Number>(buf[i]));
        lua_rawseti(L, idx, static_cast<lua_Integer>(i) + 1);
    }
}

/* The text of the error value on top of the stack, for log_cb. Strings as
 * they are; numbers formatted as Lua prints them (into scratch); any other
 * value as a placeholder naming its type. Does not change the stack and
 * cannot raise a Lua error. */
const char* error_text(lua_State* L, char* scratch, size_t size) {
    switch (lua_type(L, -1)) {
    case LUA_TSTRING:
        return lua_tostring(L, -1);
    case LUA_TNUMBER:
        if (lua_isinteger(L, -1)) {
            std::snprintf(scratch, size, LUA_INTEGER_FMT, lua_tointeger(L, -1));
        } else {
            lua_Number d = lua_tonumber(L, -1);
            std::snprintf(scratch, size, LUA_NUMBER_FMT, d);
            // Lua marks integral floats with ".0" ("1e+20" and "inf" stay as they are).
            if (std::strspn(scratch, "-0123456789") == std::strlen(scratch)) {
                std::strncat(scratch, ".0", size - std::strlen(scratch) - 1);
            }
        }
        return scratch;
    default:
        std::snprintf(scratch, size, "(error object is a %s value)", luaL_typename(L, -1));
        return scratch;
    }
}

/* Bytes a control script's interpreter may hold: SENVORA_LUA_MEMORY_MB
 * mebibytes when it is set to a whole number 1..65536, else 64 MiB. Read
 * when a controller is created. Any thread. */
size_t script_memory_limit() {
    const char* text = std::getenv("SENVORA_LUA_MEMORY_MB");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        unsigned long mb = std::strtoul(text, &end, 10);
        if (*end == '\0' && mb >= 1 && mb <= 65536) {
            return static_cast<size_t>(mb) << 20;
        }
    }
    return static_cast<size_t>(64) << 20;
}

/* The allocator of a controller's interpreter (ud: the controller): as the
 * standard one, but a block that would take the interpreter past its limit
 * is refused (Lua then raises its memory error, which report_error turns
 * into a message naming the limit). Shrinking and freeing never fail.
 * Runs on the script's thread. */
void* limited_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    controller_state* st = static_cast<controller_state*>(ud);
    const size_t old_size = ptr != nullptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        st->memory_used -= old_size;
        return nullptr;
    }
    if (nsize > old_size && nsize - old_size > st->memory_limit - st->memory_used) {
        st->memory_refused = true;
        return nullptr;
    }
    void* p = std::realloc(ptr, nsize);
    if (p == nullptr && nsize > old_size) {
        return nullptr;
    }
    if (p == nullptr) {
        return ptr;  // a shrink that realloc refused keeps the larger block
    }
    st->memory_used = st->memory_used - old_size + nsize;
    return p;
}

}  // namespace

/* Passes the error value on top of the stack to the log callback (when set)
 * and pops it. After a refused allocation the text says that the script
 * used up its memory and how to allow more. */
void controller_detail::report_error(controller_state* st) {
    lua_State* L = st->lua_state;
    if (st->memory_refused) {
        st->memory_refused = false;
        if (st->log_cb != nullptr) {
            char text[kMessageSize];
            std::snprintf(text, sizeof text,
                          "control script ended: it needs more than its %zu MiB of memory (set "
                          "SENVORA_LUA_MEMORY_MB to allow more)",
                          st->memory_limit >> 20);
            st->log_cb(text);
        }
        lua_pop(L, 1);
        return;
    }
    if (st->log_cb != nullptr) {
        char scratch[64];
        st->log_cb(error_text(L, scratch, sizeof scratch));
    }
    lua_pop(L, 1);
}


/* Passes a text of the controller's own to the log callback, when set. */
void controller_detail::report_text(controller_state* st, const char* text) {
    if (st->log_cb != nullptr) {
        st->log_cb(text);
    }
}

namespace {

/* Shared body of SendVR and GetVR. Lua arguments: command, value, index,
 * length, data table. Returns one Lua result: the callback's status as an
 * unsigned 32-bit number (0 when no controller is published or the callback
 * is null), or -1 after a message on standard error when data is not a
 * table. With receive set, the bytes the callback left in the buffer are
 * stored back into the table's first elements. */
int vendor_request(lua_State* L, bool receive) {
    controller_state* st = published_controller(L);
    uint8_t command = arg_u8(L, 1);
    uint16_t value = arg_u16(L, 2);
    uint16_t index = arg_u16(L, 3);
    uint32_t length = arg_u32(L, 4);
    if (!lua_istable(L, 5)) {
        SENVORA_LOG_STDERR(ERROR, "SensorVR: The fifth parameter is not a table.");
        lua_pushnumber(L, -1);
        return 1;
    }
    uint8_t buf[kVrBufferSize] = {};
    uint32_t count = vr_element_count(L, 5);
    table_to_buffer(L, 5, count, buf);
    uint32_t bytes = length < kVrBufferSize ? length : kVrBufferSize;
    vr_cb_t cb = st == nullptr ? nullptr : (receive ? st->get_vr_cb : st->send_vr_cb);
    int status = cb == nullptr ? 0 : cb(command, value, index, bytes, buf, st->userdata);
    if (receive) {
        buffer_to_table(L, 5, count, buf);
    }
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<uint32_t>(status)));
    return 1;
}

/* Opens the standard library and installs the four board functions. Run in
 * protected mode by init_lua so that a failed allocation is an error result,
 * not a panic. */
int open_all(lua_State* L) {
    luaL_openlibs(L);
    lua_register(L, "SendVR", send_vr_stub);
    lua_register(L, "GetVR", get_vr_stub);
    lua_register(L, "writeReg", write_reg_stub);
    lua_register(L, "readReg", read_reg_stub);
    return 0;
}

/* Publishes the controller (argument 1) as ctrl_state and leaves the global
 * named by argument 2 (a C text) as the result. Run in protected mode by
 * set_ctrl, so a failed allocation is an error result, not a panic. */
int publish_and_lookup(lua_State* L) {
    const char* name = static_cast<const char*>(lua_touserdata(L, 2));
    lua_pushvalue(L, 1);
    lua_setglobal(L, kCtrlStateGlobal);
    lua_getglobal(L, name);
    return 1;
}

}  // namespace

extern "C" {

/* Lua: status, value = readReg(reg). Reads one register through read_reg_cb.
 * Status as a signed 32-bit number, value as an unsigned one; both 0 when no
 * controller is published or the callback is null. Script context. */
static int read_reg_stub(lua_State* L) {
    controller_state* st = published_controller(L);
    uint32_t reg = arg_u32(L, 1);
    uint32_t value = 0;
    int status = 0;
    if (st != nullptr && st->read_reg_cb != nullptr) {
        status = st->read_reg_cb(reg, &value, st->userdata);
    }
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<int32_t>(status)));
    lua_pushnumber(L, static_cast<lua_Number>(value));
    return 2;
}

/* Lua: status = writeReg(reg, val). Writes one register through
 * write_reg_cb. Status as a signed 32-bit number; 0 when no controller is
 * published or the callback is null. Script context. */
static int write_reg_stub(lua_State* L) {
    controller_state* st = published_controller(L);
    uint32_t reg = arg_u32(L, 1);
    uint32_t val = arg_u32(L, 2);
    int status = 0;
    if (st != nullptr && st->write_reg_cb != nullptr) {
        status = st->write_reg_cb(reg, val, st->userdata);
    }
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<int32_t>(status)));
    return 1;
}

/* Lua: status = SendVR(command, value, index, length, data). A host-to-device
 * vendor request through send_vr_cb carrying the table's first bytes (at
 * most 16; the byte count is min(length, 16)). -1 when data is not a table.
 * Script context. */
static int send_vr_stub(lua_State* L) { return vendor_request(L, false); }

/* Lua: status = GetVR(command, value, index, length, data). A device-to-host
 * vendor request through get_vr_cb; the table's existing elements (at most
 * 16) receive the buffer's bytes. The byte count is min(length, 16). -1 when
 * data is not a table. Script context. */
static int get_vr_stub(lua_State* L) { return vendor_request(L, true); }

/* Creates an interpreter with the complete standard library and the globals
 * SendVR, GetVR, writeReg and readReg. Returns the new state, or null when it
 * cannot be allocated. Any thread; the state is then used by one thread at a
 * time. */
lua_State* init_lua(void) { return open_lua(luaL_newstate()); }

/* Completes a new interpreter L (null passes through): the standard library
 * and the four board functions. Returns L, or null (L closed) when they
 * cannot be allocated. */
static lua_State* open_lua(lua_State* L) {
    if (L == nullptr) {
        return nullptr;
    }
    lua_pushcfunction(L, open_all);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

}  // extern "C"

/* Allocates a controller around a fresh interpreter with the stop hook
 * installed and no callbacks. Returns null when either cannot be allocated.
 * Any thread. */
controller_state* controller_detail::new_controller() {
    controller_state* st = new (std::nothrow) controller_state{};
    if (st == nullptr) {
        return nullptr;
    }
    st->memory_limit = script_memory_limit();
    st->lua_state = open_lua(lua_newstate(limited_alloc, st));
    if (st->lua_state == nullptr) {
        delete st;
        return nullptr;
    }
    std::memcpy(lua_getextraspace(st->lua_state), &st, sizeof st);
    // Coroutines a script creates inherit the hook.
    lua_sethook(st->lua_state, stop_hook, LUA_MASKCOUNT, kHookPeriod);
    return st;
}

extern "C" {

/* Creates a controller with its own interpreter and the owner's callbacks
 * (any may be null; a null log silences error reports) and writes its handle
 * to *handle. Returns 0; -1 with *handle set to null when the record or the
 * interpreter cannot be allocated (or handle itself is null). Any thread. */
int init_controller(CONTROLLER_HANDLE* handle, read_reg_cb_t read_reg, write_reg_cb_t write_reg,
                    vr_cb_t get_vr, vr_cb_t send_vr, log_cb_t log) {
    if (handle == nullptr) {
        return -1;
    }
    *handle = nullptr;
    controller_state* st = new_controller();
    if (st == nullptr) {
        return -1;
    }
    st->read_reg_cb = read_reg;
    st->write_reg_cb = write_reg;
    st->get_vr_cb = get_vr;
    st->send_vr_cb = send_vr;
    st->log_cb = log;
    *handle = st;
    return 0;
}

/* Loads and runs the chunk of every record in array order; each error text
 * goes to log_cb. The array becomes the clamping table of set_ctrl (it is
 * borrowed, never copied). Returns 0 when every chunk loaded and ran, else
 * minus the number that failed: a record with null code counts as one
 * failure, and a null array with a nonzero length counts every record as
 * failed and registers an empty table. A stop request (interrupt_ctrl) ends
 * the registration: the running chunk and the ones after it count as failed,
 * and the request is consumed. -1 for a null handle. Owner's thread;
 * top-level chunk code runs the callbacks synchronously. */
int register_ctrls(CONTROLLER_HANDLE handle, Control* controls, uint32_t controls_length) {
    controller_state* st = static_cast<controller_state*>(handle);
    if (st == nullptr) {
        return -1;
    }
    const int64_t limit = INT32_MAX;
    st->controls = controls;
    st->controls_length = controls == nullptr ? 0 : controls_length;
    if (controls == nullptr) {
        if (controls_length != 0) {
            report_text(st, "register_ctrls: no control array");
        }
        return -static_cast<int>(controls_length < limit ? controls_length : limit);
    }
    lua_State* L = st->lua_state;
    const int top = lua_gettop(L);
    int64_t failures = 0;
    bool stopped = false;
    for (uint32_t i = 0; i < controls_length; ++i) {
        const Control& c = controls[i];
        if (st->stop.load()) {
            // A stop ends this registration: the remaining chunks do not run.
            if (!stopped) {
                report_text(st, "control script interrupted");
            }
            stopped = true;
            ++failures;
            continue;
        }
        reset_budget(st);
        if (c.code == nullptr) {
            char text[kMessageSize];
            std::snprintf(text, sizeof text, "%.*s: no code", static_cast<int>(::strnlen(c.func, sizeof c.func)),
                          c.func);
            report_text(st, text);
            ++failures;
            continue;
        }
        if (luaL_loadstring(L, c.code) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
            stopped = stopped || st->stop.load();
            report_error(st);
            ++failures;
        }
        lua_settop(L, top);
    }
    if (stopped) {
        st->stop.store(false);  // this call consumed the request
    }
    return -static_cast<int>(failures < limit ? failures : limit);
}

/* Applies a control: stores userdata for the callbacks, publishes the
 * controller as ctrl_state, clamps val to the first record named func_name
 * (min first, then max; unclamped when no record has the name) and calls the
 * global function func_name with the value as a float. Returns 0 when the
 * function ran without error; -1 when it raised an error, when the global is
 * not a function ("%s not a function\n" to log_cb), for a null name, for a
 * null handle, or when a stop request (interrupt_ctrl) ended it or was
 * pending (the request is then consumed). Owner's thread; the callbacks run
 * synchronously inside. */
int set_ctrl(CONTROLLER_HANDLE handle, const char* func_name, int64_t val, void* userdata) {
    controller_state* st = static_cast<controller_state*>(handle);
    if (st == nullptr) {
        return -1;
    }
    lua_State* L = st->lua_state;
    const int top = lua_gettop(L);
    if (func_name == nullptr) {
        report_text(st, "(null) not a function\n");
        return -1;
    }
    for (uint32_t i = 0; i < st->controls_length; ++i) {
        const Control& c = st->controls[i];
        // A func field without its NUL never matches: nothing past it is read.
        if (::strnlen(c.func, sizeof c.func) < sizeof c.func && std::strcmp(c.func, func_name) == 0) {
            if (val < c.min) {
                val = c.min;
            }
            if (val > c.max) {
                val = c.max;
            }
            break;
        }
    }
    if (!begin_call(st, userdata)) {
        return -1;
    }
    int result = -1;
    lua_pushcfunction(L, publish_and_lookup);
    lua_pushlightuserdata(L, st);
    lua_pushlightuserdata(L, const_cast<char*>(func_name));
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
        report_error(st);
    } else if (lua_isfunction(L, -1)) {
        lua_pushnumber(L, static_cast<lua_Number>(val));
        if (lua_pcall(L, 1, 0, 0) == LUA_OK) {
            result = 0;
        } else {
            fail_call(st);  // consumes a stop request that ended it
        }
    } else {
        char text[kMessageSize];
        std::snprintf(text, sizeof text, "%s not a function\n", func_name);
        report_text(st, text);
    }
    lua_settop(L, top);
    return result;
}

/* Closes the interpreter (releasing everything the scripts created) and frees
 * the controller; the handle is invalid afterwards. The caller's Control
 * array is not touched. A null handle does nothing. Owner's thread. */
void deinit_controller(CONTROLLER_HANDLE handle) {
    controller_state* st = static_cast<controller_state*>(handle);
    if (st == nullptr) {
        return;
    }
    if (st->lua_state != nullptr) {
        lua_close(st->lua_state);
    }
    delete st;
}

/* Asks the script running in the controller to stop: the stop hook raises
 * the error "control script interrupted" within a thousand Lua instructions
 * (a C function the script called, such as a USB request, returns first).
 * With no script running, the next register_ctrls or set_ctrl ends at once
 * with that error. The request is consumed by the call it ends. Any thread,
 * and async-signal-safe: one lock-free atomic store. A null handle does
 * nothing. */
void interrupt_ctrl(CONTROLLER_HANDLE handle) {
    controller_state* st = static_cast<controller_state*>(handle);
    if (st != nullptr) {
        st->stop.store(true);
    }
}

}  // extern "C"

