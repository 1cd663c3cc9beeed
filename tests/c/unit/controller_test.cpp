// The script controller on its own, with recording callbacks: clamping,
// argument conversion, the vendor-request buffer, failure reporting, and the
// interpreter stack left as it was after every call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "GjUsbCameraLib.h"
#include "senvora_controller.h"

namespace {

// Runs Lua control scripts through the controller with recording C callbacks and compares what the
// callbacks received, what the scripts got back and what was logged. A test registers script text,
// then calls one of its functions by name through set_ctrl; the user data given there returns to
// the callbacks, which cast it to a Recorder and append a Call. Log messages carry no user data,
// so they gather in a global list that the fixture clears before each of its tests. Checks on the
// script side are Lua asserts, so a result of 0 from set_ctrl means they held, and -1 means an
// error was raised and logged. The tests after the fixture's work on bare handles, a bare
// interpreter and camera objects.
struct Call {
    explicit Call(char k) : kind(k) {}
    char kind;  // 'r' readReg, 'w' writeReg, 's' SendVR, 'g' GetVR
    uint32_t reg = 0, val = 0;
    uint8_t command = 0;
    uint16_t value = 0, index = 0;
    uint32_t size = 0;
    std::vector<uint8_t> data;  // the first 16 buffer bytes as the callback saw them
    void* userdata = nullptr;
};

// What the callbacks saw and what they answer. The controller hands it back
// as the user data of set_ctrl.
struct Recorder {
    std::vector<Call> calls;
    // Returned by all four callbacks. It is signed here, while the vendor-request functions show
    // it to a script as unsigned.
    int status = 0;
    uint32_t read_value = 0;
    std::vector<uint8_t> reply;  // bytes GetVR's callback writes (then 0xEE up to the count)
};

// Global because on_log gets nothing but the text. Tests that count messages clear it again before
// the step they check.
std::vector<std::string> g_log;

// The cast is unchecked: user data must point to a Recorder whenever these callbacks are
// installed.
Recorder* rec(void* userdata) { return static_cast<Recorder*>(userdata); }

int on_read(uint32_t reg, uint32_t* val, void* ud) {
    Call c('r');
    c.reg = reg;
    c.userdata = ud;
    rec(ud)->calls.push_back(c);
    *val = rec(ud)->read_value;
    return rec(ud)->status;
}

int on_write(uint32_t reg, uint32_t val, void* ud) {
    Call c('w');
    c.reg = reg;
    c.val = val;
    c.userdata = ud;
    rec(ud)->calls.push_back(c);
    return rec(ud)->status;
}

// Copies 16 bytes whatever size says, so buf must have 16 readable bytes even for a shorter
// request. This lets the tests see the padding and the table elements that lie beyond the
// requested length.
Call vr_call(char kind, uint8_t cmd, uint16_t value, uint16_t index, uint32_t size, const uint8_t* buf, void* ud) {
    Call c(kind);
    c.command = cmd;
    c.value = value;
    c.index = index;
    c.size = size;
    c.data.assign(buf, buf + 16);
    c.userdata = ud;
    return c;
}

int on_send(uint8_t cmd, uint16_t value, uint16_t index, uint32_t size, uint8_t* buf, void* ud) {
    rec(ud)->calls.push_back(vr_call('s', cmd, value, index, size, buf, ud));
    return rec(ud)->status;
}

// Fills exactly the byte count it is given, as a device-to-host transfer
// does: the reply bytes first, then 0xEE.
int on_get(uint8_t cmd, uint16_t value, uint16_t index, uint32_t size, uint8_t* buf, void* ud) {
    // Recorded before the loop overwrites buf, so data holds what the script's table put into the
    // buffer and not the reply.
    rec(ud)->calls.push_back(vr_call('g', cmd, value, index, size, buf, ud));
    const std::vector<uint8_t>& reply = rec(ud)->reply;
    for (uint32_t i = 0; i < size; ++i) {
        // With a reply of {1, 2} and size 4 the buffer becomes 1, 2, 0xEE, 0xEE; a reply longer
        // than size is cut.
        buf[i] = i < reply.size() ? reply[i] : 0xEE;
    }
    return rec(ud)->status;
}

void on_log(const char* msg) { g_log.emplace_back(msg); }

// Joins the messages for assertion output, with a bar after each one because some end in a newline
// and others do not.
std::string joined_log() {
    std::string all;
    for (const std::string& m : g_log) {
        all += m + "|";
    }
    return all;
}

// Uses func both as the record's name and as the function its limits apply to. Both are cut to fit
// their arrays and stay terminated. Only the code pointer is stored, so the text must outlive the
// record; code may be null.
Control make_control(const char* func, int64_t min, int64_t max, const char* code) {
    Control c{};
    c.min = min;
    c.max = max;
    std::snprintf(c.name, sizeof c.name, "%s", func);
    std::snprintf(c.func, sizeof c.func, "%s", func);
    c.code = const_cast<char*>(code);
    return c;
}

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        ASSERT_EQ(0, init_controller(&handle_, on_read, on_write, on_get, on_send, on_log));
        ASSERT_NE(nullptr, handle_);
        // The baseline for the stack checks in reg and set, taken after init_controller so that
        // whatever it leaves on the stack is not counted as a leak.
        depth_ = lua_gettop(lua());
    }
    // Also runs when SetUp stopped at a failed assertion; handle_ may then still be null, which
    // deinit_controller accepts.
    void TearDown() override { deinit_controller(handle_); }

    // The interpreter is the record's first field.
    lua_State* lua() const { return *static_cast<lua_State**>(handle_); }

    // Every call leaves the interpreter's stack as it found it.
    int reg(std::vector<Control>& controls) {
        // The result is 0 or minus the number of records that failed.
        int r = register_ctrls(handle_, controls.data(), static_cast<uint32_t>(controls.size()));
        EXPECT_EQ(depth_, lua_gettop(lua())) << "stack after register_ctrls";
        return r;
    }
    // Wraps the code in one record with an empty function name and limits 0 to 0. No function
    // called by name matches that record, so values reach the script unclamped. It also replaces
    // the limits of earlier registrations.
    int reg(const char* code) {
        chunks_.push_back({make_control("", 0, 0, code)});
        return reg(chunks_.back());
    }
    // Passes rec_ as user data, so callbacks triggered by the script append to rec_.calls. Calls
    // pile up until a test clears them.
    int set(const char* func, int64_t val) {
        int r = set_ctrl(handle_, func, val, &rec_);
        EXPECT_EQ(depth_, lua_gettop(lua())) << "stack after set_ctrl " << func;
        return r;
    }
    // Runs a Lua statement inside a control function (controller published).
    int run(const std::string& body) {
        // Each run redefines the global function probe. Should the new text fail to compile, the
        // expectation below reports it, but the previous probe would still be the one called.
        sources_.push_back("function probe(v) " + body + " end");
        EXPECT_EQ(0, reg(sources_.back().c_str())) << joined_log();
        return set("probe", 0);
    }

    CONTROLLER_HANDLE handle_ = nullptr;
    int depth_ = 0;
    Recorder rec_;
    // Keeps the records of the text overload alive for the whole test. Growing the outer vector
    // moves the inner ones, which leaves their arrays at the same addresses.
    std::vector<std::vector<Control>> chunks_;
    // Owns the text built by run, since a Control holds only a pointer to its code.
    std::vector<std::string> sources_;
};

// Writes its argument to register 7, so the recorded val shows the value the script received after
// clamping.
const char kApply[] = "function apply(v) writeReg(7, v) end";

// The rows with min 10 and max 5 fix the order of clamping: the value is raised to min first and
// then cut to max. So 0 becomes 10 and then 5, where the opposite order would give 10.
TEST_F(Controller, ClampsToTheFirstMatchingRecord) {
    struct Case {
        int64_t min, max, val, expect;
    } cases[] = {
        {-100, 100, -101, -100}, {-100, 100, -100, -100}, {-100, 100, 0, 0},
        {-100, 100, 100, 100},   {-100, 100, 101, 100},   {10, 5, 0, 5},
        {10, 5, 7, 5},           {10, 5, 99, 5},          {0, 1000, INT64_MIN, 0},
        {0, 1000, INT64_MAX, 1000},
    };
    for (const Case& c : cases) {
        // Two records name the same function. Were the second one's limits of 0 to 1 used, the
        // value 100 would arrive as 1 instead of 100.
        std::vector<Control> controls = {make_control("apply", c.min, c.max, kApply),
                                         make_control("apply", 0, 1, kApply)};
        ASSERT_EQ(0, reg(controls));
        rec_.calls.clear();
        ASSERT_EQ(0, set("apply", c.val)) << joined_log();
        ASSERT_EQ(1u, rec_.calls.size());
        // The callback gets 32 unsigned bits, so -100 arrives as 0xFFFFFF9C and is read back as
        // signed for the comparison.
        EXPECT_EQ(c.expect, static_cast<int32_t>(rec_.calls[0].val))
            << "min " << c.min << " max " << c.max << " val " << c.val;
        EXPECT_EQ(7u, rec_.calls[0].reg);
        EXPECT_EQ(&rec_, rec_.calls[0].userdata);
    }
}

TEST_F(Controller, FunctionWithoutRecordGetsValueUnclampedAsFloat) {
    // The second record is for helper, but its code defines other, so a call to other finds no
    // limits. That script writes to register 1 if its argument is a float and to register 0 if
    // not.
    std::vector<Control> controls = {
        make_control("apply", 0, 10, kApply),
        make_control("helper", 0, 10, "function other(v) writeReg(math.type(v) == 'float' and 1 or 0, v) end")};
    ASSERT_EQ(0, reg(controls));
    ASSERT_EQ(0, set("other", 12345));
    ASSERT_EQ(1u, rec_.calls.size());
    EXPECT_EQ(1u, rec_.calls[0].reg) << "control functions receive a float";
    EXPECT_EQ(12345u, rec_.calls[0].val);
    ASSERT_EQ(0, set("apply", 500));
    EXPECT_EQ(10u, rec_.calls.at(1).val);

    // A registration of no records keeps the functions but drops the limits.
    std::vector<Control> none;
    // Functions live on as globals of the interpreter, while limits belong to the latest set of
    // records. The same 500 that was cut to 10 above now arrives whole.
    EXPECT_EQ(0, reg(none));
    ASSERT_EQ(0, set("apply", 500));
    EXPECT_EQ(500u, rec_.calls.at(2).val);
}

// Numbers are truncated toward zero to 64 bits, saturating when out of range, and then cut to the
// callback's width. So -3.9 becomes -3 and arrives as 0xFFFFFFFD, and 2^32 + 5 keeps its low 32
// bits, 5. A saturated maximum has all its low bits set and a saturated minimum has none, hence
// 0xFFFFFFFF and 0. NaN and values that are not numeric give 0.
TEST_F(Controller, ConvertsArgumentsToCallbackWidths) {
    struct Case {
        const char* expr;
        uint32_t expect;
    } cases[] = {
        {"3.9", 3},
        {"-3.9", 0xFFFFFFFDu},
        {"-1", 0xFFFFFFFFu},
        {"'12'", 12},
        {"'0x10'", 16},
        {"' 2.5 '", 2},
        {"'abc'", 0},
        {"nil", 0},
        {"{}", 0},
        {"true", 0},
        {"2^32 + 5", 5},
        {"math.tointeger(2^40 + 9)", 9},
        {"math.maxinteger", 0xFFFFFFFFu},
        {"math.mininteger", 0},
        {"0/0", 0},
        {"1/0", 0xFFFFFFFFu},   // saturates at the 64-bit maximum
        {"-1/0", 0},            // saturates at the 64-bit minimum
        {"1e30", 0xFFFFFFFFu},
        {"-1e30", 0},
        {"2^63", 0xFFFFFFFFu},
        {"-2^63", 0},
    };
    for (const Case& c : cases) {
        rec_.calls.clear();
        // The expression is used for both arguments, so register and value are shown to convert
        // alike.
        ASSERT_EQ(0, run(std::string("writeReg(") + c.expr + ", " + c.expr + ")")) << c.expr << joined_log();
        ASSERT_EQ(1u, rec_.calls.size()) << c.expr;
        EXPECT_EQ(c.expect, rec_.calls[0].reg) << c.expr;
        EXPECT_EQ(c.expect, rec_.calls[0].val) << c.expr;
    }
    rec_.calls.clear();
    // Narrower fields drop their high bits: -1 gives 255 as the command and 65535 as the value,
    // 65536 + 7 gives index 7, and the element 300 gives byte 44. The length 3.7 becomes 3, yet
    // the fourth element still lands in the buffer, because filling it does not depend on the
    // length.
    ASSERT_EQ(0, run("SendVR(-1, -1, 65536 + 7, 3.7, {300, -1, 2.9, '0x7f'})")) << joined_log();
    ASSERT_EQ(1u, rec_.calls.size());
    const Call& vr = rec_.calls[0];
    EXPECT_EQ(255, vr.command);
    EXPECT_EQ(65535, vr.value);
    EXPECT_EQ(7, vr.index);
    EXPECT_EQ(3u, vr.size);
    EXPECT_EQ((std::vector<uint8_t>{44, 255, 2, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), vr.data);
    // Missing arguments count as 0.
    rec_.calls.clear();
    ASSERT_EQ(0, run("writeReg()"));
    EXPECT_EQ(0u, rec_.calls.at(0).reg);
    EXPECT_EQ(0u, rec_.calls.at(0).val);
}

// readReg and writeReg hand the status back signed, as -5. SendVR and GetVR hand it back as
// unsigned 32 bits, so -5 reads as 2^32 - 5 = 4294967291. A script testing a vendor request for a
// negative status would miss a failing callback.
TEST_F(Controller, ReturnsStatusesAndValuesAsFloats) {
    rec_.status = -5;
    rec_.read_value = 0xFFFFFFFFu;
    EXPECT_EQ(0, run("local s, x = readReg(3) "
                     "assert(s == -5 and x == 4294967295, s .. ' ' .. x) "
                     "assert(math.type(s) == 'float' and math.type(x) == 'float') "
                     "local w = writeReg(1, 2) assert(w == -5 and math.type(w) == 'float') "
                     "local t = SendVR(1, 0, 0, 0, {}) assert(t == 4294967291, t) "
                     "local g = GetVR(1, 0, 0, 0, {}) assert(g == 4294967291 and math.type(g) == 'float')"))
        << joined_log();
    // One call each for readReg, writeReg, SendVR and GetVR, so a negative status does not keep
    // later requests from reaching their callbacks.
    ASSERT_EQ(4u, rec_.calls.size());
    EXPECT_EQ(3u, rec_.calls[0].reg);
}

TEST_F(Controller, GetVRFillsOnlyTheElementsTheTableHas) {
    rec_.reply = {1, 2, 3, 4};
    EXPECT_EQ(0, run("local t = {0, 0, 0, 0} local s = GetVR(0x33, 0, 0, 4, t) "
                     "assert(s == 0 and #t == 4 and t[1] == 1 and t[2] == 2 and t[3] == 3 and t[4] == 4)"))
        << joined_log();
    // The callback still writes four bytes, but none is added to the empty table; a script has to
    // size its table before the call.
    EXPECT_EQ(0, run("local t = {} GetVR(0x33, 0, 0, 4, t) assert(next(t) == nil)")) << joined_log();
    ASSERT_EQ(2u, rec_.calls.size());
    EXPECT_EQ('g', rec_.calls[1].kind);
    EXPECT_EQ(0x33, rec_.calls[1].command);
    EXPECT_EQ(4u, rec_.calls[1].size) << "byte count is the length argument, not the table size";

    // Raw access only: __len and __index/__newindex are not consulted.
    rec_.calls.clear();
    // The table claims a length of 10 but holds two elements. Code that trusted the claimed length
    // would go on to absent elements 3 to 10, and storing those would call __newindex and set
    // seen.
    EXPECT_EQ(0, run("local seen = false "
                     "local t = setmetatable({9, 9}, {__len = function() return 10 end, "
                     "  __newindex = function() seen = true end}) "
                     "GetVR(1, 0, 0, 2, t) assert(#t == 10 and rawlen(t) == 2 and not seen) "
                     "assert(rawget(t, 1) == 1 and rawget(t, 2) == 2)"))
        << joined_log();
    // GetVR loads the table into the buffer before the request, so the callback sees the two nines
    // followed by zeros.
    EXPECT_EQ((std::vector<uint8_t>{9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), rec_.calls.at(0).data);
}

TEST_F(Controller, SendVRSendsLengthBytesOfAZeroPaddedBuffer) {
    // Length 2 with four elements: the callback is told 2 bytes, while the buffer behind them
    // holds all four elements and then zeros.
    EXPECT_EQ(0, run("SendVR(0xA0, 0x1234, 0x5678, 2, {10, 20, 30, 40})")) << joined_log();
    ASSERT_EQ(1u, rec_.calls.size());
    const Call& c = rec_.calls[0];
    EXPECT_EQ('s', c.kind);
    EXPECT_EQ(0xA0, c.command);
    EXPECT_EQ(0x1234, c.value);
    EXPECT_EQ(0x5678, c.index);
    EXPECT_EQ(2u, c.size);
    EXPECT_EQ((std::vector<uint8_t>{10, 20, 30, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), c.data);
}

// The buffer holds 16 bytes: longer tables are cut, and a length above 16
// reaches the callback as 16, so it can neither read nor write past the
// buffer (ASan watches the stack buffer as well).
TEST_F(Controller, VendorRequestsAreCutToSixteenBytes) {
    // Length 16 passes unchanged and 17 is the first to be cut. A length of -1 turns into the
    // largest unsigned value before the cut, so it also ends as 16 and not as 0.
    struct Case {
        const char* call;
        uint32_t size;
    } cases[] = {
        {"SendVR(1, 0, 0, 40, t)", 16},
        {"SendVR(1, 0, 0, 0xFFFFFFFF, t)", 16},
        {"SendVR(1, 0, 0, 16, t)", 16},
        {"GetVR(1, 0, 0, 100, t)", 16},
        {"GetVR(1, 0, 0, -1, t)", 16},
        {"GetVR(1, 0, 0, 17, t)", 16},
    };
    // Longer than the 16-byte buffer, so on_get answers with 0xAB in every byte it may write and
    // never reaches its filler.
    rec_.reply.assign(20, 0xAB);
    for (const Case& c : cases) {
        rec_.calls.clear();
        // The script fills t with 1 to 20 and checks it after the request. GetVR must replace
        // elements 1 to 16 with 0xAB, SendVR must leave them alone, and elements 17 to 20 keep
        // their values in both cases.
        std::string body = "local t = {} for i = 1, 20 do t[i] = i end " + std::string(c.call) +
                           " for i = 1, 16 do assert(t[i] == " +
                           (c.call[0] == 'G' ? "0xAB" : "i") +
                           ", i) end for i = 17, 20 do assert(t[i] == i, i) end";
        ASSERT_EQ(0, run(body)) << c.call << joined_log();
        ASSERT_EQ(1u, rec_.calls.size());
        EXPECT_EQ(c.size, rec_.calls[0].size) << c.call;
        for (uint8_t i = 0; i < 16; ++i) {
            // Holds for GetVR too, because the recorded bytes were copied before the reply
            // overwrote them.
            EXPECT_EQ(i + 1, rec_.calls[0].data[i]) << c.call;
        }
    }
}

// A missing table is no Lua error: the function returns -1 as a float, the script runs on and
// set_ctrl reports 0. No callback is reached, and the message bypasses the log callback.
TEST_F(Controller, VendorRequestWithoutTableFailsOnStandardError) {
    const char* calls[] = {"SendVR(1, 2, 3, 4)", "SendVR(1, 2, 3, 4, 'abcd')", "GetVR(1, 2, 3, 4, 5)",
                           "GetVR(1, 2, 3, 4, nil)"};
    for (const char* call : calls) {
        // Capturing starts anew for each call, and the exact comparison below shows that the
        // message is printed once per call.
        testing::internal::CaptureStderr();
        int r = run(std::string("local s = ") + call + " assert(s == -1 and math.type(s) == 'float', s)");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, r) << call << joined_log();
        EXPECT_EQ("SensorVR: The fifth parameter is not a table.\n", err) << call;
    }
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_TRUE(g_log.empty()) << joined_log();
}

TEST_F(Controller, NoControllerBeforeFirstSetCtrl) {
    // Top-level chunk code runs before anything is published: no callback,
    // status 0, GetVR hands the elements back as their own low bytes.
    ASSERT_EQ(0, reg("local s, v = readReg(5) assert(s == 0 and v == 0) "
                     "assert(writeReg(1, 2) == 0 and SendVR(1, 0, 0, 1, {1}) == 0) "
                     "local t = {300, -1} assert(GetVR(1, 0, 0, 2, t) == 0) "
                     "assert(t[1] == 44 and t[2] == 255)"))
        << joined_log();
    EXPECT_TRUE(rec_.calls.empty());

    // A script cannot pass off another value as the controller.
    EXPECT_EQ(0, run("ctrl_state = io.stdout writeReg(1, 1) ctrl_state = nil writeReg(2, 2)"));
    EXPECT_TRUE(rec_.calls.empty());

    // Once published, later top-level code reaches the last set_ctrl's owner.
    ASSERT_EQ(0, reg("function noop() end"));
    // Publishes the controller again after the script above set ctrl_state to nil.
    ASSERT_EQ(0, set("noop", 0));
    // A chunk's top-level code runs while it is being registered, so this write happens inside
    // register_ctrls, with the user data kept from the previous set_ctrl.
    ASSERT_EQ(0, reg("writeReg(9, 9)"));
    ASSERT_EQ(1u, rec_.calls.size());
    EXPECT_EQ(&rec_, rec_.calls[0].userdata);
    EXPECT_EQ(0, run("assert(type(ctrl_state) == 'userdata')"));
}

// A syntax error keeps the whole chunk of b from running, so b is never defined. The chunk of d
// fails only after defining its function, so d stays callable. Two failures out of five records
// give -2, with one message each, in record order.
TEST_F(Controller, RegistrationCountsFailuresAndKeepsTheRest) {
    std::vector<Control> controls = {
        make_control("a", 0, 10, "function a(v) writeReg(1, v) end"),
        make_control("b", 0, 10, "function b(v) writeReg(2, v) end end"),  // syntax error
        make_control("c", 0, 10, "function c(v) writeReg(3, v) end"),
        make_control("d", 0, 10, "function d(v) writeReg(4, v) end error('boom')"),  // runtime error
        make_control("e", 0, 10, "function e(v) writeReg(5, v) end"),
    };
    EXPECT_EQ(-2, reg(controls));
    ASSERT_EQ(2u, g_log.size()) << joined_log();
    // Finding the text at position 0 makes this a prefix check: the message begins with a chunk
    // name taken from the source.
    EXPECT_EQ(0u, g_log[0].rfind("[string \"function b(v)", 0)) << g_log[0];
    EXPECT_NE(std::string::npos, g_log[1].find("boom")) << g_log[1];
    for (const char* f : {"a", "c", "d", "e"}) {
        rec_.calls.clear();
        EXPECT_EQ(0, set(f, 99)) << f << " stays usable";
        ASSERT_EQ(1u, rec_.calls.size()) << f;
        // 99 is cut to 10 for all four, so the limits of d hold although its chunk counted as
        // failed.
        EXPECT_EQ(10u, rec_.calls[0].val) << f;
    }
    EXPECT_EQ(-1, set("b", 1));
}

TEST_F(Controller, NullCodeAndNullArrayAreFailures) {
    std::vector<Control> controls = {make_control("a", 0, 10, "function a(v) writeReg(1, v) end"),
                                     make_control("nocode", 0, 10, nullptr)};
    EXPECT_EQ(-1, reg(controls));
    ASSERT_EQ(1u, g_log.size());
    EXPECT_EQ("nocode: no code", g_log[0]);
    EXPECT_EQ(0, set("a", 50));

    // A null array of three records: three failures, and no limits afterwards.
    g_log.clear();
    // Calls the function directly because a vector cannot supply a null pointer together with a
    // count of 3. The result counts three failures, but only one message is logged.
    EXPECT_EQ(-3, register_ctrls(handle_, nullptr, 3));
    EXPECT_EQ(depth_, lua_gettop(lua()));
    EXPECT_EQ(1u, g_log.size());
    rec_.calls.clear();
    EXPECT_EQ(0, set("a", 50));
    // The earlier limit of 10 is gone while function a remains, so 50 arrives unchanged.
    EXPECT_EQ(50u, rec_.calls.at(0).val);
    EXPECT_EQ(0, register_ctrls(handle_, nullptr, 0));

    // A func field without its terminating NUL never matches (nothing past it is read).
    Control unterminated = make_control("", 0, 1, "function a(v) writeReg(1, v) end");
    // Fills the field to its last byte. Had it matched the name a, the limits of 0 to 1 would have
    // turned 50 into 1.
    std::memset(unterminated.func, 'a', sizeof unterminated.func);
    std::vector<Control> one = {unterminated};
    EXPECT_EQ(0, reg(one));
    rec_.calls.clear();
    EXPECT_EQ(0, set("a", 50));
    EXPECT_EQ(50u, rec_.calls.at(0).val);
}

TEST_F(Controller, SetCtrlFailuresAreLogged) {
    // These functions have no limits of their own, so the argument 3 reaches them as a float and
    // is printed as 3.0.
    ASSERT_EQ(0, reg("number_global = 5 "
                     "function fails(v) error('bad value ' .. v) end "
                     "function fails_table() error({}) end "
                     "function fails_nil() error(nil) end "
                     "function fails_int() error(42) end "
                     "function fails_float() error(1.5) end "
                     "function fails_whole_float() error(2.0) end"));
    struct Case {
        const char* func;
        // A string passed to error gets its source position put in front, so that case compares
        // only a part. Numbers are logged as their text, and tables and nil as a note of their
        // type.
        std::string log;  // exact text, or a part of it when partial
        bool partial;
    } cases[] = {
        {"number_global", "number_global not a function\n", false},
        {"undefined_name", "undefined_name not a function\n", false},
        {"fails", "bad value 3.0", true},
        {"fails_table", "(error object is a table value)", false},
        {"fails_nil", "(error object is a nil value)", false},
        {"fails_int", "42", false},
        {"fails_float", "1.5", false},
        {"fails_whole_float", "2.0", false},
    };
    for (const Case& c : cases) {
        g_log.clear();
        EXPECT_EQ(-1, set(c.func, 3)) << c.func;
        ASSERT_EQ(1u, g_log.size()) << c.func;
        if (c.partial) {
            EXPECT_NE(std::string::npos, g_log[0].find(c.log)) << g_log[0];
        } else {
            EXPECT_EQ(c.log, g_log[0]);
        }
    }

    // The message buffer holds 256 bytes: a long name is cut at 255 characters.
    g_log.clear();
    // 255 characters and the terminator fill the buffer, so the ending about not being a function,
    // with its newline, is lost entirely.
    std::string long_name(300, 'x');
    EXPECT_EQ(-1, set(long_name.c_str(), 0));
    ASSERT_EQ(1u, g_log.size());
    EXPECT_EQ(std::string(255, 'x'), g_log[0]);

    g_log.clear();
    // A null name fails like an unknown one, with -1, one message and the stack level unchanged.
    EXPECT_EQ(-1, set_ctrl(handle_, nullptr, 0, &rec_));
    EXPECT_EQ(1u, g_log.size());
    EXPECT_EQ(depth_, lua_gettop(lua()));
}

TEST(ControllerHandle, NullCallbacksAndNullLogAreQuiet) {
    CONTROLLER_HANDLE h = nullptr;
    // Without callbacks, requests answer as they do before a controller is published: status 0, a
    // read value of 0, and GetVR returning the table's own low bytes, 300 as 44. The asserts sit
    // in the script, so the 0 from set_ctrl below confirms them.
    ASSERT_EQ(0, init_controller(&h, nullptr, nullptr, nullptr, nullptr, nullptr));
    Control c = make_control("f", 0, 10,
                             "function f(v) local s, x = readReg(1) assert(s == 0 and x == 0) "
                             "assert(writeReg(1, v) == 0 and SendVR(1, 0, 0, 1, {1}) == 0) "
                             "local t = {300} assert(GetVR(1, 0, 0, 1, t) == 0 and t[1] == 44) end");
    EXPECT_EQ(0, register_ctrls(h, &c, 1));
    EXPECT_EQ(0, set_ctrl(h, "f", 5, nullptr));
    EXPECT_EQ(-1, set_ctrl(h, "missing", 5, nullptr));  // no log callback: only the result
    Control bad = make_control("g", 0, 1, "this is not lua");
    EXPECT_EQ(-1, register_ctrls(h, &bad, 1));
    deinit_controller(h);
}

TEST(ControllerHandle, NullHandles) {
    EXPECT_EQ(-1, init_controller(nullptr, on_read, on_write, on_get, on_send, on_log));
    // A null handle is an error even with no records, whereas a valid handle with a null array and
    // a count of 0 returns 0.
    EXPECT_EQ(-1, register_ctrls(nullptr, nullptr, 0));
    EXPECT_EQ(-1, set_ctrl(nullptr, "f", 0, nullptr));
    deinit_controller(nullptr);
}

TEST(ControllerHandle, InterpreterHasTheStandardLibraryAndTheBoardFunctions) {
    // The interpreter alone, with no controller around it; the test owns it and closes it at the
    // end.
    lua_State* L = init_lua();
    ASSERT_NE(nullptr, L);
    for (const char* g : {"SendVR", "GetVR", "writeReg", "readReg"}) {
        // Pushes the global and returns its type, so each lookup needs the pop that follows or the
        // final check for an empty stack would fail.
        EXPECT_EQ(LUA_TFUNCTION, lua_getglobal(L, g)) << g;
        EXPECT_TRUE(lua_iscfunction(L, -1)) << g;
        lua_pop(L, 1);
    }
    for (const char* g : {"string", "table", "math", "io", "os", "package", "coroutine", "utf8", "debug"}) {
        EXPECT_EQ(LUA_TTABLE, lua_getglobal(L, g)) << g;
        lua_pop(L, 1);
    }
    // The name is unset until set_ctrl publishes a controller.
    EXPECT_EQ(LUA_TNIL, lua_getglobal(L, "ctrl_state"));
    lua_pop(L, 1);
    EXPECT_EQ(0, lua_gettop(L));
    lua_close(L);
}

// The camera's binding without a board: each camera has an interpreter of
// its own, and the callbacks report the camera's "not open" status, also when
// a caller hands setCtrl no camera as user data.
TEST(CameraControls, ClosedCamerasKeepSeparateInterpreters) {
    GjUsbCameraLib first, second;
    ASSERT_NE(nullptr, first.m_controllerHandle);
    ASSERT_NE(first.m_controllerHandle, second.m_controllerHandle);
    Control c = make_control("probe", 0, 10,
                             "function probe(v) assert(v == 10) "
                             "assert(writeReg(1, 2) == 65281) "
                             "local s, x = readReg(1) assert(s == 65281) "
                             "assert(SendVR(1, 0, 0, 1, {1}) == 65281 and GetVR(1, 0, 0, 1, {1}) == 65281) end");
    ASSERT_EQ(0, first.registerCtrls(&c, 1));
    UsbCameraLib* as_interface = &first;
    // The value 99 is cut to 10, which the script asserts first. Its other asserts expect the
    // status 65281 from all four board functions.
    EXPECT_EQ(0, first.setCtrl("probe", 99, as_interface));
    EXPECT_EQ(0, first.setCtrl("probe", 99, nullptr));
    testing::internal::CaptureStdout();
    // Only first registered probe, so the failure here shows that its globals do not leak into the
    // second camera.
    EXPECT_EQ(-1, second.setCtrl("probe", 99, static_cast<UsbCameraLib*>(&second)));
    // The controller's message already ends in a newline, and the camera's output ends in a second
    // one.
    EXPECT_EQ("probe not a function\n\n", testing::internal::GetCapturedStdout());
}

TEST(CameraControls, NoControllerMeansMinusOne) {
    GjUsbCameraLib cam;
    // The handle is dead after this call, so the field has to be nulled before the camera is used
    // again or destroyed.
    deinit_controller(cam.m_controllerHandle);
    cam.m_controllerHandle = nullptr;  // as after a failed allocation
    Control c = make_control("f", 0, 1, "function f() end");
    EXPECT_EQ(-1, cam.registerCtrls(&c, 1));
    EXPECT_EQ(-1, cam.setCtrl("f", 0, &cam));
}

}  // namespace
