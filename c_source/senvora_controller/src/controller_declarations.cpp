// Control declarations: reading the controls array a script declares, in a
// scratch controller (describe_controls) or in the owner's own (load_ctrls),
// and reading a control's value through its declared get function.
#include "senvora_controller.h"
#include "controller_state.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <lua.hpp>

using namespace controller_detail;

namespace {

/* What parse_declarations fills: the caller's array and its room. */
struct describe_out {
    Control* out;
    uint32_t max;
    int32_t count;
};

/* The integer field key of the declaration table on top of the stack, or
 * fallback when the field is nil. Raises an error naming the entry when the
 * field is not a whole number. Protected context. */
int64_t integer_field(lua_State* L, lua_Integer entry, const char* key, int64_t fallback) {
    lua_pushstring(L, key);
    lua_rawget(L, -2);
    int64_t v = fallback;
    if (!lua_isnil(L, -1)) {
        int ok = 0;
        lua_Integer i = lua_type(L, -1) == LUA_TNUMBER ? lua_tointegerx(L, -1, &ok) : 0;
        if (!ok) {
            luaL_error(L, "controls[%I]: %s must be a whole number, not %s", entry, key,
                       luaL_tolstring(L, -1, nullptr));
        }
        v = static_cast<int64_t>(i);
    }
    lua_pop(L, 1);
    return v;
}

/* Copies text (len bytes) into a record's char[128] field, cut at a UTF-8
 * character boundary when it does not fit. */
void copy_text(char (&field)[128], const char* text, size_t len) {
    size_t n = len < sizeof field ? len : sizeof field - 1;
    if (n < len) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    std::memcpy(field, text, n);
    field[n] = '\0';
}

/* Reads the global controls array of the interpreter into the describe_out
 * given as light userdata (argument 1). Raises an error naming the first
 * malformed entry. Protected context (run by describe_controls). */
int parse_declarations(lua_State* L) {
    describe_out* res = static_cast<describe_out*>(lua_touserdata(L, 1));
    lua_getglobal(L, "controls");
    if (lua_isnil(L, -1)) {
        res->count = 0;
        return 0;
    }
    if (!lua_istable(L, -1)) {
        return luaL_error(L, "controls must be a table of control declarations, not a %s", luaL_typename(L, -1));
    }
    const int list = lua_gettop(L);
    const lua_Unsigned n = lua_rawlen(L, list);
    if (n > static_cast<lua_Unsigned>(INT32_MAX)) {
        return luaL_error(L, "controls declares too many controls");
    }
    for (lua_Integer i = 1; i <= static_cast<lua_Integer>(n); ++i) {
        lua_rawgeti(L, list, i);
        if (!lua_istable(L, -1)) {
            return luaL_error(L, "controls[%I] must be a table such as { func = \"gain\", min = 0, max = 255 }", i);
        }
        Control c{};
        lua_pushstring(L, "func");
        lua_rawget(L, -2);
        size_t len = 0;
        const char* func = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
        if (func == nullptr || len == 0 || len >= sizeof c.func || std::strlen(func) != len) {
            return luaL_error(L, "controls[%I]: func must name the control's function (1 to %d characters)", i,
                              static_cast<int>(sizeof c.func - 1));
        }
        std::memcpy(c.func, func, len + 1);
        lua_pop(L, 1);
        lua_getglobal(L, c.func);
        if (!lua_isfunction(L, -1)) {
            return luaL_error(L, "controls[%I]: the script defines no function '%s'", i, c.func);
        }
        lua_pop(L, 1);
        lua_pushstring(L, "get");
        lua_rawget(L, -2);
        if (!lua_isnil(L, -1)) {
            const char* get = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
            if (get == nullptr || lua_getglobal(L, get) != LUA_TFUNCTION) {
                return luaL_error(L, "controls[%I]: get must name a function the script defines", i);
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        lua_pushstring(L, "name");
        lua_rawget(L, -2);
        if (lua_isnil(L, -1)) {
            std::memcpy(c.name, c.func, len + 1);
        } else if (lua_type(L, -1) == LUA_TSTRING) {
            const char* name = lua_tolstring(L, -1, &len);
            copy_text(c.name, name, ::strnlen(name, len));
        } else {
            return luaL_error(L, "controls[%I]: name must be a text", i);
        }
        lua_pop(L, 1);
        c.min = integer_field(L, i, "min", INT64_MIN);
        c.max = integer_field(L, i, "max", INT64_MAX);
        if (c.min > c.max) {
            return luaL_error(L, "controls[%I]: min (%I) is above max (%I)", i, static_cast<lua_Integer>(c.min),
                              static_cast<lua_Integer>(c.max));
        }
        int64_t step = integer_field(L, i, "step", 1);
        if (step < 1 || step > INT32_MAX) {
            return luaL_error(L, "controls[%I]: step must be 1 to %d", i, INT32_MAX);
        }
        c.step = static_cast<int32_t>(step);
        int64_t zero_in_range = c.min > 0 ? c.min : (c.max < 0 ? c.max : 0);
        c.def = integer_field(L, i, "default", zero_in_range);
        if (c.def < c.min || c.def > c.max) {
            return luaL_error(L, "controls[%I]: default (%I) lies outside min..max", i,
                              static_cast<lua_Integer>(c.def));
        }
        if (static_cast<lua_Unsigned>(i) <= res->max) {
            res->out[i - 1] = c;
        }
        lua_pop(L, 1);
    }
    res->count = static_cast<int32_t>(n);
    return 0;
}

}  // namespace

extern "C" {

/* Runs script in a scratch controller (its own interpreter, no callbacks:
 * the board functions reach no board and return 0) and reads the global
 * controls array it declares. Writes up to max records into out (out may be
 * null when max is 0): func, name (func when absent), min and max (the Int64
 * range when absent), step (1), def (0 held within min..max when absent),
 * flags 0 and code null. The script may run about 10^8 Lua instructions.
 * Returns the number of declared controls, which may exceed max; 0 when the
 * script declares none; -1 when the script does not load or run, or a
 * declaration is malformed, with the reason passed to log (may be null). Any
 * thread; touches no camera. */
int describe_controls(const char* script, Control* out, uint32_t max, log_cb_t log) {
    if (script == nullptr || (out == nullptr && max != 0)) {
        if (log != nullptr) {
            log(script == nullptr ? "describe controls: no script" : "describe controls: no output array");
        }
        return -1;
    }
    controller_state* st = new_controller();
    if (st == nullptr) {
        if (log != nullptr) {
            log("describe controls: out of memory");
        }
        return -1;
    }
    st->log_cb = log;
    st->budget = kDescribeBudget;
    lua_State* L = st->lua_state;
    describe_out res{out, max, -1};
    if (luaL_loadstring(L, script) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        report_error(st);
    } else {
        lua_pushcfunction(L, parse_declarations);
        lua_pushlightuserdata(L, &res);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
            res.count = -1;
            report_error(st);
        }
    }
    deinit_controller(st);
    return res.count;
}

/* Publishes the controller (light userdata, argument 1) as ctrl_state.
 * Protected context (run by load_ctrls). */
static int publish(lua_State* L) {
    lua_pushvalue(L, 1);
    lua_setglobal(L, kCtrlStateGlobal);
    return 0;
}

/* Runs script once in the controller's interpreter, its board functions
 * acting on userdata as in set_ctrl, then reads the global controls array
 * it declares into out as describe_controls does (up to max records; out
 * may be null when max is 0) and registers those records: they become the
 * clamping table of set_ctrl (borrowed, as with register_ctrls). Returns
 * the number declared (may exceed max: only the first max are registered),
 * 0 when none; -1 when the script does not load or run, a declaration is
 * malformed, a stop request ended or preceded it (consumed), or for null
 * arguments, with the reason to log_cb. Owner's thread. */
int load_ctrls(CONTROLLER_HANDLE handle, const char* script, Control* out, uint32_t max, void* userdata) {
    controller_state* st = static_cast<controller_state*>(handle);
    if (st == nullptr || script == nullptr || (out == nullptr && max != 0)) {
        if (st != nullptr) {
            report_text(st, script == nullptr ? "load controls: no script" : "load controls: no output array");
        }
        return -1;
    }
    if (!begin_call(st, userdata)) {
        return -1;
    }
    lua_State* L = st->lua_state;
    const int top = lua_gettop(L);
    describe_out res{out, max, -1};
    lua_pushcfunction(L, publish);
    lua_pushlightuserdata(L, st);
    bool ok = lua_pcall(L, 1, 0, 0) == LUA_OK;
    ok = ok && luaL_loadstring(L, script) == LUA_OK && lua_pcall(L, 0, 0, 0) == LUA_OK;
    if (ok) {
        lua_pushcfunction(L, parse_declarations);
        lua_pushlightuserdata(L, &res);
        ok = lua_pcall(L, 1, 0, 0) == LUA_OK;
    }
    if (!ok) {
        fail_call(st);  // consumes a stop request that ended it
        res.count = -1;
    } else {
        st->controls = out;
        st->controls_length = static_cast<uint32_t>(res.count) < max ? static_cast<uint32_t>(res.count) : max;
    }
    lua_settop(L, top);
    return res.count;
}

/* Leaves on the stack the get function that the controls declaration of
 * the control named by argument 1 (a C text) names, after publishing the
 * controller (argument 2) as ctrl_state. Raises an error that says what is
 * missing. Protected context (run by get_ctrl). */
static int find_getter(lua_State* L) {
    const char* name = static_cast<const char*>(lua_touserdata(L, 1));
    lua_pushvalue(L, 2);
    lua_setglobal(L, kCtrlStateGlobal);
    if (lua_getglobal(L, "controls") != LUA_TTABLE) {
        return luaL_error(L, "%s cannot be read: the script declares no controls table", name);
    }
    const lua_Unsigned n = lua_rawlen(L, -1);
    for (lua_Unsigned i = 1; i <= n; ++i) {
        if (lua_rawgeti(L, -1, static_cast<lua_Integer>(i)) == LUA_TTABLE) {
            lua_pushstring(L, "func");
            lua_rawget(L, -2);
            bool match = lua_type(L, -1) == LUA_TSTRING && std::strcmp(lua_tostring(L, -1), name) == 0;
            lua_pop(L, 1);
            if (match) {
                lua_pushstring(L, "get");
                lua_rawget(L, -2);
                if (lua_type(L, -1) != LUA_TSTRING) {
                    return luaL_error(L, "%s cannot be read: its declaration names no get function", name);
                }
                const char* get = lua_tostring(L, -1);
                if (lua_getglobal(L, get) != LUA_TFUNCTION) {
                    return luaL_error(L, "%s cannot be read: %s is not a function", name, get);
                }
                return 1;
            }
        }
        lua_pop(L, 1);
    }
    return luaL_error(L, "%s cannot be read: the controls table does not declare it", name);
}

/* Reads a control's current value: calls, with no argument, the global
 * function named by the get key of the controls declaration whose func is
 * func_name, its board functions acting on userdata as in set_ctrl. The
 * function returns a number, stored into *value as a whole number (fractions
 * truncated toward zero). Returns 0; -1 when the declaration, its get key or
 * the function is missing, the function raised an error or returned no
 * number (the reason to log_cb), for null arguments, or when a stop request
 * ended or preceded it (consumed). Owner's thread. */
int get_ctrl(CONTROLLER_HANDLE handle, const char* func_name, int64_t* value, void* userdata) {
    controller_state* st = static_cast<controller_state*>(handle);
    if (st == nullptr || func_name == nullptr || value == nullptr) {
        return -1;
    }
    if (!begin_call(st, userdata)) {
        return -1;
    }
    lua_State* L = st->lua_state;
    const int top = lua_gettop(L);
    int result = -1;
    lua_pushcfunction(L, find_getter);
    lua_pushlightuserdata(L, const_cast<char*>(func_name));
    lua_pushlightuserdata(L, st);
    if (lua_pcall(L, 2, 1, 0) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
        fail_call(st);  // consumes a stop request that ended it
    } else if (lua_type(L, -1) != LUA_TNUMBER) {
        char text[kMessageSize];
        std::snprintf(text, sizeof text, "%s cannot be read: its get function returned %s, not a number", func_name,
                      luaL_typename(L, -1));
        report_text(st, text);
    } else {
        *value = arg_to_int64(L, -1);
        result = 0;
    }
    lua_settop(L, top);
    return result;
}

}  // extern "C"
