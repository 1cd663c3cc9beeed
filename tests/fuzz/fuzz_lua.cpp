// Fuzz target: the script controller's board functions (SendVR, GetVR,
// readReg, writeReg) called from control scripts with arguments of every
// kind: integers of any size, floats (NaN, infinities, -0, huge), numeric and
// other strings, nil, booleans, functions, userdata, and tables that are
// short, long (beyond 16 elements), holed or carry metamethods that raise.
//
// The scripts are generated from the input, never taken from it: they call
// only the four board functions, a checker, and a few harmless library
// functions, and contain no loops, so a run cannot touch files or hang.
//
// Checked: a callback never receives a byte count above 16, and touching all
// the bytes it was told about stays inside the controller's buffer (ASan);
// every board function returns numbers of the documented count; a control
// function gets a float; the controller hands the set_ctrl user data to the
// callbacks; the interpreter's stack depth is the same after each call; a
// logged message is a text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "fuzz_input.h"
#include "senvora_controller.h"

namespace {

constexpr uint32_t kVrBytes = 16;

int g_userdata_tag;            // the user data given to set_ctrl
void* g_expected_userdata;     // what the callbacks must receive
volatile uint8_t g_sink;

int read_reg(uint32_t reg, uint32_t* val, void* ud) {
    FUZZ_CHECK(ud == g_expected_userdata, "readReg got user data %p", ud);
    FUZZ_CHECK(val != nullptr, "readReg got no value pointer");
    *val = reg * 2654435761u;
    return int(reg & 3) - 1;
}

int write_reg(uint32_t reg, uint32_t val, void* ud) {
    FUZZ_CHECK(ud == g_expected_userdata, "writeReg got user data %p", ud);
    return int((reg ^ val) & 1);
}

int send_vr(uint8_t cmd, uint16_t, uint16_t, uint32_t len, uint8_t* buf, void* ud) {
    FUZZ_CHECK(ud == g_expected_userdata, "SendVR got user data %p", ud);
    FUZZ_CHECK(len <= kVrBytes, "SendVR callback got a byte count of %u", len);
    FUZZ_CHECK(buf != nullptr || len == 0, "SendVR callback got no buffer");
    uint8_t x = 0;
    for (uint32_t i = 0; i < len; i++) x ^= buf[i];
    g_sink = x;
    return cmd & 1;
}

int get_vr(uint8_t cmd, uint16_t value, uint16_t, uint32_t len, uint8_t* buf, void* ud) {
    FUZZ_CHECK(ud == g_expected_userdata, "GetVR got user data %p", ud);
    FUZZ_CHECK(len <= kVrBytes, "GetVR callback got a byte count of %u", len);
    FUZZ_CHECK(buf != nullptr || len == 0, "GetVR callback got no buffer");
    for (uint32_t i = 0; i < len; i++) buf[i] = uint8_t(value + i);
    return cmd & 2;
}

void log_msg(const char* msg) {
    FUZZ_CHECK(msg != nullptr, "log callback got a null text");
    g_sink = uint8_t(std::strlen(msg));
}

// chk(cond, what): raises no Lua error but aborts the process, so that a
// broken result cannot be swallowed by the protected call around the script.
int lua_chk(lua_State* L) {
    if (!lua_toboolean(L, 1)) {
        std::fprintf(stderr, "script check failed: %s\n", luaL_optstring(L, 2, "?"));
        std::abort();
    }
    return 0;
}

// ---- script generation ----

class Script {
public:
    explicit Script(fuzz::Input& in) : in_(in) {}

    std::string value(int depth) {
        switch (in_.u8() % 16) {
        case 0: return std::to_string(int64_t(in_.u64()));
        case 1: return std::to_string(int(in_.u16() % 601) - 300);
        case 2: return std::to_string(in_.u32());
        case 3: return float_literal();
        case 4: return string_literal();
        case 5: return "nil";
        case 6: return in_.bit() ? "true" : "false";
        case 7: case 8: case 9: return depth > 1 ? "0" : table(depth + 1);
        case 10: return "math.abs";
        case 11: return "v";
        case 12: {
            static const char* k[] = {"math.maxinteger", "math.mininteger", "2^53", "2^63", "-2^63",
                                      "2^64", "-2^31", "2^31", "2^32 - 1", "-(2^32)"};
            return k[in_.u8() % 10];
        }
        case 13: return in_.bit() ? "ctrl_state" : "io.stdout";
        case 14: return "coroutine.create(function() end)";
        default: return std::to_string(in_.u8());
        }
    }

    std::string float_literal() {
        switch (in_.u8() % 8) {
        case 0: return "(0/0)";
        case 1: return "math.huge";
        case 2: return "-math.huge";
        case 3: return "-0.0";
        case 4: return "1e308 * 10";
        default: {
            uint64_t bits = in_.u64();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (!std::isfinite(d)) return "(0/0)";
            char b[64];
            std::snprintf(b, sizeof b, "(%.17g)", d);
            return b;
        }
        }
    }

    std::string string_literal() {
        static const char* k[] = {"\"0x10\"", "\"  12  \"", "\"1e308\"", "\"1e400\"", "\"-0\"", "\"3.9\"",
                                  "\"abc\"",  "\"\"",       "\"-1\"",    "\"0x7fffffffffffffff\"",
                                  "\"nan\"",  "\"9223372036854775808\""};
        return k[in_.u8() % 12];
    }

    std::string table(int depth) {
        std::string t = "{";
        const int n = in_.u8() % 40;
        for (int i = 0; i < n; i++) {
            if (i) t += ", ";
            t += in_.u8() < 230 ? std::to_string(int(in_.u16()) - 1000) : value(depth);
        }
        t += "}";
        switch (in_.u8() % 8) {
        case 0: return "setmetatable(" + t + ", {__len = function() return 1000 end})";
        case 1: return "setmetatable(" + t + ", {__index = function() error('index') end, "
                       "__newindex = function() error('newindex') end})";
        case 2: return "setmetatable({}, {__index = " + t + "})";
        default: return t;
        }
    }

    std::string args(int max) {
        std::string a;
        const int n = in_.u8() % (max + 1);
        for (int i = 0; i < n; i++) a += (i ? ", " : "") + value(0);
        return a;
    }

    // One call of a board function with the checks of its results.
    std::string call() {
        switch (in_.u8() % 6) {
        case 0:
            return "do local s, x = readReg(" + args(3) +
                   ") chk(math.type(s) == 'float' and math.type(x) == 'float', 'readReg results') "
                   "chk(x >= 0 and x < 2^32, 'readReg value') end\n";
        case 1:
            return "do local n = select('#', writeReg(" + args(3) +
                   ")) chk(n == 1, 'writeReg result count') end\n";
        case 2: case 3: {
            const char* fn = in_.bit() ? "SendVR" : "GetVR";
            // A fifth argument of a plain table most of the time.
            std::string a;
            for (int i = 0; i < 4; i++) a += value(0) + ", ";
            const bool plain = in_.u8() < 200;
            const std::string t = plain ? table(2) : value(0);
            return std::string("do local t = ") + t + " local r = " + fn + "(" + a +
                   "t) chk(math.type(r) == 'float', '" + fn + " result') "
                   "if type(t) ~= 'table' then chk(r == -1, 'not a table gives -1') end end\n";
        }
        case 4: {
            const char* fn = in_.bit() ? "SendVR" : "GetVR";
            return std::string("do local r = ") + fn + "(" + args(6) + ") chk(math.type(r) == 'float', '" + fn +
                   " result') end\n";
        }
        default: {
            static const char* k[] = {"error({})", "error(nil)", "error(12)",
                                      "error(setmetatable({}, {__tostring = function() error('z') end}))",
                                      "error('boom')", "local _ = nil + 1"};
            return std::string("if v == ") + std::to_string(in_.u8() % 4) + " then " + k[in_.u8() % 6] + " end\n";
        }
        }
    }

    std::string body(int calls) {
        std::string s;
        for (int i = 0; i < calls && !in_.empty(); i++) s += call();
        return s;
    }

private:
    fuzz::Input& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    CONTROLLER_HANDLE h = nullptr;
    init_controller(&h, read_reg, write_reg, get_vr, send_vr, in.bit() ? log_msg : nullptr);
    FUZZ_CHECK(h != nullptr, "no controller");
    lua_State* L = *static_cast<lua_State**>(h);  // the record's first field
    lua_register(L, "chk", lua_chk);

    // Top-level code runs before any set_ctrl: no controller is published
    // and no callback may be called (the user data check would fail).
    g_expected_userdata = reinterpret_cast<void*>(uintptr_t(0xDEAD));
    Script gen(in);
    std::vector<std::string> codes;
    const int chunks = 1 + in.u8() % 3;
    for (int i = 0; i < chunks; i++) {
        std::string code = "local v = 0\n" + gen.body(in.u8() % 3);
        code += "function f" + std::to_string(i) + "(v)\n chk(math.type(v) == 'float', 'value is a float')\n" +
                gen.body(1 + in.u8() % 8) + "end\n";
        codes.push_back(code);
    }
    // SENVORA_FUZZ_TRACE=1 in the environment prints the generated chunks.
    static const bool trace = std::getenv("SENVORA_FUZZ_TRACE") != nullptr;
    if (trace)
        for (const std::string& c : codes) std::fprintf(stderr, "---- chunk\n%s", c.c_str());
    std::vector<Control> ctrls(codes.size());
    for (size_t i = 0; i < codes.size(); i++) {
        Control& c = ctrls[i];
        c = Control{};
        c.min = int64_t(in.u64());
        c.max = int64_t(in.u64());
        std::snprintf(c.name, sizeof c.name, "control %zu", i);
        std::snprintf(c.func, sizeof c.func, "f%zu", i);
        c.code = &codes[i][0];
    }

    const int top = lua_gettop(L);
    const int failed = register_ctrls(h, ctrls.data(), uint32_t(ctrls.size()));
    FUZZ_CHECK(failed <= 0 && failed >= -int(ctrls.size()), "register_ctrls returned %d", failed);
    FUZZ_CHECK(lua_gettop(L) == top, "register_ctrls left the stack at %d", lua_gettop(L));

    g_expected_userdata = &g_userdata_tag;
    for (int k = 0; k < 6 && !in.empty(); k++) {
        char name[16];
        std::snprintf(name, sizeof name, "f%u", unsigned(in.u8() % (ctrls.size() + 1)));
        const int r = set_ctrl(h, name, int64_t(in.u64()), &g_userdata_tag);
        FUZZ_CHECK(r == 0 || r == -1, "set_ctrl returned %d", r);
        FUZZ_CHECK(lua_gettop(L) == top, "set_ctrl left the stack at %d", lua_gettop(L));
    }
    deinit_controller(h);
    return 0;
}
