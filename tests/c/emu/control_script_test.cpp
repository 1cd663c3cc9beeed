// Control scripts through the C interface's additions: the declarations a
// script makes (Senvora_describeControls, no board involved) and stopping a
// script that does not end (Senvora_interruptCtrl) on an emulated board's
// camera.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "core_emu.h"
#include "senvora_emu.h"

namespace {

// Expected contents of one Control record. The braced initialisers in the cases follow this order:
// func, name, min, max, step, default. Defaults that the library fills in are written out here in
// full, such as step 1 for a control that gives none.
struct Declared {
    const char* func;
    const char* name;
    int64_t min, max;
    int32_t step;
    int64_t def;
};

// One script and its expected outcome; the sign of count decides whether records or message is
// checked. script is a borrowed pointer, so scripts that are put together at run time live in
// namespace-scope strings rather than temporaries.
struct DescribeCase {
    const char* what;
    const char* script;
    int count;                       // expected result
    std::vector<Declared> records;   // expected records (count >= 0)
    const char* message;             // expected in the logged reason (count < 0)
};

// A declaration is refused when its func names no function, so scripts that test other rules start
// with these two empty ones. The trailing space lets the controls table be appended directly.
const char kFns[] = "function gain(v) end function exposure(v) end ";

class Describe : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(Describe, ReadsTheDeclarationsOrSaysWhyNot) {
    const DescribeCase& c = GetParam();
    std::vector<Control> out(4);
    // A recognisable fill instead of zeros: a field that the call leaves unwritten shows up as
    // 0x5A bytes and fails the comparison below.
    std::memset(out.data(), 0x5A, out.size() * sizeof(Control));
    testing::internal::CaptureStdout();
    Int32 n = Senvora_describeControls(c.script, out.data(), static_cast<Uint32>(out.size()));
    std::string printed = testing::internal::GetCapturedStdout();
    // Has to be fatal, because the loop below indexes out by the expected records. No case
    // declares more than two controls, so four slots hold them all.
    ASSERT_EQ(c.count, n) << printed;
    if (c.count < 0) {
        EXPECT_NE(std::string::npos, printed.find(c.message)) << printed;
        return;
    }
    EXPECT_EQ("", printed);
    ASSERT_EQ(c.records.size(), static_cast<size_t>(n));
    for (size_t i = 0; i < c.records.size(); ++i) {
        const Declared& d = c.records[i];
        SCOPED_TRACE(i);
        EXPECT_STREQ(d.func, out[i].func);
        EXPECT_STREQ(d.name, out[i].name);
        EXPECT_EQ(d.min, out[i].min);
        EXPECT_EQ(d.max, out[i].max);
        EXPECT_EQ(d.step, out[i].step);
        EXPECT_EQ(d.def, out[i].def);
        // With the 0x5A fill, flags and code pass only if the call itself sets them to zero and
        // null; a caller does not have to clear the array first.
        EXPECT_EQ(0u, out[i].flags);
        EXPECT_EQ(nullptr, out[i].code);
    }
}

// The table lists exposure before gain, the reverse of the function definitions, and the records
// follow the table. 16.0 counts as the whole number 16 and 0x3FF is 1023. gain gives no name, step
// or default: the name becomes the function's, the step 1, and the default 16, since 0 lies below
// its minimum.
const std::string kFull = std::string(kFns) +
    "controls = { { func = 'exposure', name = 'Exposure', min = 1, max = 65535, step = 2, default = 1000 },"
    "             { func = 'gain', min = 16.0, max = 0x3FF } }";
// Without min and max the range is the full 64-bit one and the default is 0. The range -10..-2
// does not contain 0, so the omitted default becomes the nearest bound, -2.
const std::string kDefaults = std::string(kFns) +
    "controls = { { func = 'gain' }, { func = 'exposure', min = -10, max = -2 } }";
// The backslash is doubled so that Lua, not the C++ compiler, decodes the escape. In UTF-8 the
// name is 126 + 2 = 128 bytes long, and the expected record keeps the first 126.
const std::string kLongName = std::string(kFns) + "controls = { { func = 'gain', name = string.rep('a', 126) .. '\\u{e9}' } }";
// The misspelling is deliberate: the name must match neither function in kFns.
const std::string kNoFunction = std::string(kFns) + "controls = { { func = 'gian' } }";
const std::string kMinAboveMax = std::string(kFns) + "controls = { { func = 'gain', min = 5, max = 4 } }";
// Counterpart of the 16.0 in kFull: a float is accepted only when its value is whole.
const std::string kFraction = std::string(kFns) + "controls = { { func = 'gain', max = 2.5 } }";
// A default that the script states is refused when out of range, whereas an omitted one is moved
// into the range, as in kDefaults.
const std::string kDefaultOutside = std::string(kFns) + "controls = { { func = 'gain', min = 0, max = 9, default = 10 } }";
const std::string kNotTable = std::string(kFns) + "controls = 'gain'";
const std::string kBadGet = std::string(kFns) + "controls = { { func = 'gain', get = 'nope' } }";
const std::string kEntryNotTable = std::string(kFns) + "controls = { 'gain' }";

// Messages are matched as substrings, and entries are numbered from 1 as in Lua. The endless
// script can only pass if the call gives up by itself, as nothing interrupts it here. In the last
// case readReg yields status 0 and value 0, and writeReg yields 0, so max becomes 0 + 7 = 7.
INSTANTIATE_TEST_SUITE_P(
    Scripts, Describe,
    ::testing::Values(
        DescribeCase{"full", kFull.c_str(), 2,
                     {{"exposure", "Exposure", 1, 65535, 2, 1000}, {"gain", "gain", 16, 0x3FF, 1, 16}}, ""},
        DescribeCase{"defaults", kDefaults.c_str(), 2,
                     {{"gain", "gain", INT64_MIN, INT64_MAX, 1, 0}, {"exposure", "exposure", -10, -2, 1, -2}}, ""},
        // 126 ASCII bytes and a two-byte character: cut before the character, not inside it.
        DescribeCase{"long name", kLongName.c_str(), 1,
                     {{"gain", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                       INT64_MIN, INT64_MAX, 1, 0}}, ""},
        DescribeCase{"no declarations", kFns, 0, {}, ""},
        DescribeCase{"syntax error", "function gain(v)", -1, {}, "'end' expected"},
        DescribeCase{"runtime error", "error('no sensor table')", -1, {}, "no sensor table"},
        DescribeCase{"undefined function", kNoFunction.c_str(), -1, {}, "controls[1]: the script defines no function 'gian'"},
        DescribeCase{"min above max", kMinAboveMax.c_str(), -1, {}, "controls[1]: min (5) is above max (4)"},
        DescribeCase{"fraction", kFraction.c_str(), -1, {}, "controls[1]: max must be a whole number"},
        DescribeCase{"default outside", kDefaultOutside.c_str(), -1, {}, "controls[1]: default (10) lies outside"},
        DescribeCase{"not a table", kNotTable.c_str(), -1, {}, "controls must be a table"},
        DescribeCase{"entry not a table", kEntryNotTable.c_str(), -1, {}, "controls[1] must be a table"},
        DescribeCase{"get names no function", kBadGet.c_str(), -1, {}, "controls[1]: get must name a function"},
        DescribeCase{"endless", "while true do end", -1, {}, "runs too long"},
        DescribeCase{"memory hog", "local t = {} while true do t[#t + 1] = string.rep('x', 1 << 20) .. #t end", -1,
                     {}, "control script ended: it needs more than its 64 MiB of memory (set SENVORA_LUA_MEMORY_MB"},
        DescribeCase{"board calls reach nothing",
                     "local s, v = readReg(0x3000) assert(s == 0 and v == 0) function gain(v) end "
                     "controls = { { func = 'gain', max = math.tointeger(writeReg(1, 2)) + 7 } }",
                     1, {{"gain", "gain", INT64_MIN, 7, 1, 0}}, ""}),
    [](const ::testing::TestParamInfo<DescribeCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, and each
        // name must be unique. "long name" becomes "long_name"; other punctuation in what would
        // not be replaced.
        std::string n = info.param.what;
        for (char& ch : n) if (ch == ' ') ch = '_';
        return n;
    });

// The result is the number of controls declared, not the number written. A caller can therefore
// ask for the count with a null array and room 0, then call again with enough room.
TEST(DescribeControls, CountsBeyondRoomAndWritesOnlyWhatFits) {
    std::string script = std::string(kFns) + "controls = { { func = 'gain' }, { func = 'exposure' } }";
    Control one[2] = {};
    // The second element is a guard: the call is told of room for one, so a write past that lands
    // here and changes the fill.
    std::memset(&one[1], 0x5A, sizeof one[1]);
    EXPECT_EQ(2, Senvora_describeControls(script.c_str(), one, 1));
    EXPECT_STREQ("gain", one[0].func);
    EXPECT_EQ(0x5A, one[1].func[0]);  // untouched
    EXPECT_EQ(2, Senvora_describeControls(script.c_str(), nullptr, 0));
    // The two refused calls may print their reasons; capturing them only keeps the test log
    // readable. A null array is an error once the stated room is above 0.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Senvora_describeControls(nullptr, one, 1));
    EXPECT_EQ(-1, Senvora_describeControls(script.c_str(), nullptr, 1));
    testing::internal::GetCapturedStdout();
}

// The memory limit is SENVORA_LUA_MEMORY_MB when set to 1..65536 MiB, read
// when an interpreter is made; other values leave the 64 MiB default.
TEST(DescribeControls, MemoryLimitIsSettable) {
    // The string takes 2 << 20 = 2097152 bytes, 2 MiB: too much for a limit of 1 MiB, but well
    // within 16 MiB and the default of 64 MiB.
    const char* big = "local s = string.rep('x', 2 << 20) function gain(v) end controls = { { func = 'gain' } }";
    struct Case {
        const char* value;
        int count;
        const char* says;
    } const cases[] = {{"1", -1, "needs more than its 1 MiB"}, {"16", 1, ""}, {"0", 1, ""}, {"lots", 1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Changing the variable between cases takes effect because each describe call works with a
        // newly made interpreter.
        setenv("SENVORA_LUA_MEMORY_MB", c.value, 1);
        testing::internal::CaptureStdout();
        Int32 n = Senvora_describeControls(big, nullptr, 0);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.count, n) << printed;
        EXPECT_NE(std::string::npos, printed.find(c.says)) << printed;
    }
    // The variable belongs to the whole process; left set, it would change the limit for later
    // tests, one of which expects the 64 MiB message. The loop uses EXPECT checks only, which do
    // not return early and skip this.
    unsetenv("SENVORA_LUA_MEMORY_MB");
}

// A camera on an emulated board whose control script never returns.
class InterruptScript : public ::testing::Test {
protected:
    // The emulated bus and its board are made once for the suite, while each test opens and closes
    // its own camera on it. Register values a test depends on should therefore be written by that
    // test.
    static void SetUpTestSuite() {
        emu_ = senvora_emu_new();
        ASSERT_NE(nullptr, emu_);
        senvora_emu_board_config bc;
        ASSERT_EQ(0, senvora_emu_board_config_init(&bc, "usb2"));
        ASSERT_NE(nullptr, senvora_emu_add_board(emu_, &bc));
    }
    static void TearDownTestSuite() {
        senvora_emu_free(emu_);
        emu_ = nullptr;
    }
    void SetUp() override {
        SenvoraCfg cfg = core_emu::default_cfg();
        ASSERT_EQ(USB_CAMERA_NO_ERROR, Senvora_open(h_, &cfg, 0));
        ctl_ = Control{};
        // A zeroed record would have the range 0..0. The widest range lets the values that choose
        // a branch in the script arrive unclamped.
        ctl_.min = INT64_MIN;
        ctl_.max = INT64_MAX;
        std::strcpy(ctl_.func, "spin");
        std::strcpy(ctl_.name, "spin");
        // The field is a pointer to non-const char, hence the cast. It points at a string literal,
        // which must not be written through and needs no freeing.
        ctl_.code = const_cast<char*>(kSpin);
    }
    void TearDown() override { Senvora_close(h_); }

    // Runs call on another thread, interrupts it after 50 ms and returns its
    // result; fails the test when the call does not end within 5 s.
    template <typename F>
    int interrupted(F call) {
        // Starts at 1, which none of the callers expects. The worker stores it before setting
        // done, and it is read only after the join, so it needs no atomic of its own.
        int result = 1;
        std::atomic<bool> done{false};
        // The lambda refers to result, done and call in this stack frame, so the function must not
        // return while the thread still runs.
        std::thread t([&] {
            result = call();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Shows that the script was still running when the request is made. A request after the
        // call had ended would stay pending and stop the next call instead.
        EXPECT_FALSE(done.load());
        Senvora_interruptCtrl(h_);
        auto t0 = std::chrono::steady_clock::now();
        // Polls done rather than joining straight away, since a join has no time limit.
        while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(done.load()) << "the script did not stop";
        // Returning is no alternative: destroying a joinable std::thread calls std::terminate.
        if (!done) std::abort();  // a joined thread would hang the suite
        t.join();
        return result;
    }

    // Loops in plain Lua, in a coroutine and under a pcall that catches one
    // error at a time, depending on the value.
    static constexpr const char* kSpin =
        "function spin(v) "
        "  if v == 1 then coroutine.wrap(function() while true do end end)() "
        "  elseif v == 2 then pcall(function() while true do end end) while true do end "
        "  else while true do end end "
        "end "
        "function fine(v) answer = v end";
    // Static because the suite-level set-up has no fixture object, and GoogleTest makes a new
    // object for each test.
    static senvora_emu* emu_;
    SenvoraHandle h_ = nullptr;
    Control ctl_{};
};
senvora_emu* InterruptScript::emu_ = nullptr;

TEST_F(InterruptScript, EndsARunningSetCtrlAndTheNextCallWorks) {
    ASSERT_EQ(0, Senvora_registerCtrls(h_, &ctl_, 1));
    // The value picks the loop: 0 plain, 1 inside a coroutine, 2 after a pcall. With 2 the pcall
    // swallows the first error and the script enters a second loop, so a stop that raised just one
    // error would leave it running until the 5 s limit.
    for (int how : {0, 1, 2}) {
        SCOPED_TRACE(how);
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, interrupted([&] { return Senvora_setCtrl(h_, "spin", how); }));
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, printed.find("control script interrupted")) << printed;
        EXPECT_EQ(0, Senvora_setCtrl(h_, "fine", 3));  // the request was consumed
    }
}

TEST_F(InterruptScript, EndsARegistrationWhoseChunkLoops) {
    Control c[2] = {ctl_, ctl_};
    c[0].code = const_cast<char*>("while true do end");
    testing::internal::CaptureStdout();
    // The looping chunk and the one after it fail: the stop ends the registration.
    EXPECT_EQ(-2, interrupted([&] { return Senvora_registerCtrls(h_, c, 2); }));
    testing::internal::GetCapturedStdout();
    // This record is the one that failed as the second element above. It registers now, so its
    // script was not at fault and the stop request has been used up.
    EXPECT_EQ(0, Senvora_registerCtrls(h_, &ctl_, 1));
}

// A control that allocates without end fails with the memory message; its
// memory is released and the camera's script goes on working.
TEST_F(InterruptScript, AControlThatTakesAllMemoryEndsAndTheNextCallWorks) {
    // Appending #t makes each string different and slightly longer than 1 MiB, so 64 of them
    // cannot fit into 64 MiB. The table is local to hog, so nothing refers to it once the error
    // has ended the call.
    ctl_.code = const_cast<char*>(
        "function hog(v) local t = {} while true do t[#t + 1] = string.rep('x', 1 << 20) .. #t end end "
        "function fine(v) answer = v end");
    ASSERT_EQ(0, Senvora_registerCtrls(h_, &ctl_, 1));
    // The second round repeats the failure in an interpreter that has already hit its limit once.
    for (int round = 0; round < 2; ++round) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, Senvora_setCtrl(h_, "hog", 1));
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, printed.find("needs more than its 64 MiB of memory")) << printed;
        EXPECT_EQ(0, Senvora_setCtrl(h_, "fine", 3));
    }
}

// Senvora_loadCtrls runs the script's top-level code once, on the board,
// and registers what it declares: the values are clamped by the
// declarations. A script that does not load, or whose declarations are
// malformed, is -1 with the reason.
TEST_F(InterruptScript, LoadCtrlsRunsTheScriptOnceAndRegistersItsDeclarations) {
    // loads is a global that survives in the interpreter, so a second run of the top-level code
    // would write 2 to register 0x3100. A run away from the board would not write the register at
    // all.
    const char* script =
        "loads = (loads or 0) + 1 writeReg(0x3100, loads) "
        "function exposure(v) writeReg(0x3501, math.floor(v)) end "
        "function gain(v) writeReg(0x350A, math.floor(v)) end "
        "controls = { { func = 'exposure', min = 1, max = 100 }, { func = 'gain', max = 7 } }";
    Control out[1] = {};
    // There is room for one record, yet the result is 2, the number declared. Only exposure fits,
    // and this decides which control is clamped below.
    ASSERT_EQ(2, Senvora_loadCtrls(h_, script, out, 1));
    EXPECT_STREQ("exposure", out[0].func);
    Uint32 v = 0;
    ASSERT_EQ(0u, Senvora_readSensorReg(h_, 0x3100, &v));
    EXPECT_EQ(1u, v) << "the script's top-level code ran more than once, or not on the board";
    // 5000 exceeds the declared maximum of 100, so the script's function receives 100.
    EXPECT_EQ(0, Senvora_setCtrl(h_, "exposure", 5000));
    ASSERT_EQ(0u, Senvora_readSensorReg(h_, 0x3501, &v));
    EXPECT_EQ(100u, v);
    // A function the script defines can be set by name even without a registered record, but its
    // declared maximum of 7 then has no effect. Callers that want every range applied must pass
    // room for all declarations.
    EXPECT_EQ(0, Senvora_setCtrl(h_, "gain", 5000));  // beyond max: not registered, unclamped
    ASSERT_EQ(0u, Senvora_readSensorReg(h_, 0x350A, &v));
    EXPECT_EQ(5000u, v);
    struct Case {
        const char* script;
        const char* says;
    } const cases[] = {{"function exposure(v)", "'end' expected"},
                       {"controls = { { func = 'nothing' } }", "the script defines no function 'nothing'"}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Int32 n = Senvora_loadCtrls(h_, c.script, out, 1);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(-1, n);
        EXPECT_NE(std::string::npos, printed.find(c.says)) << printed;
    }
    // The camera's interpreter keeps what earlier scripts left: a script
    // that declares nothing clears the table.
    testing::internal::CaptureStdout();
    // The failed case before this left a controls table naming 'nothing'. This script does not
    // touch that table, so the old declaration is checked again and fails again.
    EXPECT_EQ(-1, Senvora_loadCtrls(h_, "x = 1", nullptr, 0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, Senvora_loadCtrls(h_, "controls = nil", nullptr, 0));
    EXPECT_EQ(-1, Senvora_loadCtrls(nullptr, "x = 1", nullptr, 0));
}

TEST_F(InterruptScript, ARequestWhileIdleStopsTheNextCallAtOnce) {
    ASSERT_EQ(0, Senvora_registerCtrls(h_, &ctl_, 1));
    Senvora_interruptCtrl(h_);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Senvora_setCtrl(h_, "fine", 1));
    // Compares the whole output, so the message must appear exactly once with nothing around it.
    EXPECT_EQ("control script interrupted\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, Senvora_setCtrl(h_, "fine", 1));
    Senvora_interruptCtrl(nullptr);  // harmless
}

// Senvora_getCtrl: the value the declared get function returns, or -1 with
// the reason for each way a control cannot be read.
TEST_F(InterruptScript, GetCtrlReadsThroughTheDeclaredFunction) {
    // The table holds function names as strings, so a to d can be defined after it in the same
    // chunk. spin is there because ctl_ still names it as its function.
    const char* script =
        "function spin(v) end "
        "function value() local s, v = readReg(0x3000) return v + 0.75 end "
        "function boom() error('sensor asleep') end "
        "function text() return 'ten' end "
        "controls = { { func = 'a', get = 'value' }, { func = 'b', get = 'boom' }, "
        "             { func = 'c', get = 'text' }, { func = 'd' } } "
        "function a() end function b() end function c() end function d() end";
    ctl_.code = const_cast<char*>(script);
    ASSERT_EQ(0, Senvora_registerCtrls(h_, &ctl_, 1));
    ASSERT_EQ(USB_CAMERA_NO_ERROR, Senvora_writeSensorReg(h_, 0x3000, 41));
    Int64 v = 0;
    // Only spin was registered as a record; a is found through the script's controls table, and
    // value reads the register at the time of this call.
    EXPECT_EQ(0, Senvora_getCtrl(h_, "a", &v));
    EXPECT_EQ(41, v);  // 41.75 truncated
    struct Case {
        const char* name;
        const char* says;
    };
    // Four separate reasons: the get function raises an error, returns a string, is not declared,
    // or the control itself is absent from the table.
    for (const Case& c : {Case{"b", "sensor asleep"}, Case{"c", "returned string, not a number"},
                          Case{"d", "d cannot be read: its declaration names no get function"},
                          Case{"e", "e cannot be read: the controls table does not declare it"}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, Senvora_getCtrl(h_, c.name, &v)) << c.name;
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, printed.find(c.says)) << printed;
    }
    // The control a was readable above, so the missing place for the result is the only reason for
    // this failure.
    EXPECT_EQ(-1, Senvora_getCtrl(h_, "a", nullptr));
}

}  // namespace
