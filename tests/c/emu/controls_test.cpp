// Camera controls on an emulated board, through the public C interface: the
// script functions reach the sensor in the configured register family, the
// vendor requests carry what the script gives and bring back what the board
// answers, and scripts see the device statuses while the camera is closed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SenvoraLib.h"
#include "UsbCameraLib.h"
#include "senvora_emu.h"

namespace {

constexpr uint8_t kSensor16 = 0x36;  // 16-bit register addresses
constexpr uint8_t kSensor8 = 0x20;   // 8-bit register addresses

// Uses func for both the display name and the Lua function name, so the name passed to
// Senvora_setCtrl must match the function the script defines. The returned Control borrows the
// buffer of code, so pass a named string that outlives every use of the Control; a temporary would
// leave a dangling pointer.
Control make_control(const char* func, int64_t min, int64_t max, const std::string& code) {
    Control c{};
    c.min = min;
    c.max = max;
    c.step = 1;
    std::snprintf(c.name, sizeof c.name, "%s", func);
    std::snprintf(c.func, sizeof c.func, "%s", func);
    c.code = const_cast<char*>(code.c_str());
    return c;
}

// Value-initialises the configuration, so every field not set here is zero. Only the sensor
// address and the register family vary between tests.
SenvoraCfg sensor_cfg(uint8_t addr, i2c_mode mode) {
    SenvoraCfg cfg{};
    cfg.u32Width = 640;
    cfg.u32Height = 480;
    cfg.u8PixelBytes = 1;
    cfg.u8PixelBits = 8;
    cfg.u32I2cAddr = addr;
    cfg.emI2cMode = mode;
    cfg.emImageFmtMode = FORMAT_MODE_RAW;
    return cfg;
}

// One bus with one board for the whole suite (one bus per process).
class ControlsOnBoard : public ::testing::Test {
protected:
    // Runs once before the first test, so register and user-data contents written by one test are
    // still there in the next. Tests therefore write or preload a location before they check it.
    static void SetUpTestSuite() {
        emu_ = senvora_emu_new();
        ASSERT_NE(nullptr, emu_);
        senvora_emu_board_config bc;
        ASSERT_EQ(0, senvora_emu_board_config_init(&bc, "usb2"));
        // Two sensors with different register address widths let one board serve both the 16-bit
        // and the 8-bit request families.
        bc.sensor_count = 2;
        bc.sensor_addr[0] = kSensor16;
        bc.sensor_reg_bits[0] = 16;
        bc.sensor_addr[1] = kSensor8;
        bc.sensor_reg_bits[1] = 8;
        // Keeps the version the preset reports, so the firmware checks compare with the board's
        // own configuration instead of a fixed number.
        fw_major_ = bc.fw_major;
        fw_minor_ = bc.fw_minor;
        board_ = senvora_emu_add_board(emu_, &bc);
        ASSERT_NE(nullptr, board_);
    }
    // The board gets no release call of its own; its pointer is only cleared once the bus is
    // freed.
    static void TearDownTestSuite() {
        senvora_emu_free(emu_);
        emu_ = nullptr;
        board_ = nullptr;
    }
    // Also runs after a fatal assertion, so a test that stops early still gives its camera back. A
    // test that closes the handle itself must set handle_ to nullptr, or it would be closed a
    // second time here.
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(USB_CAMERA_NO_ERROR, Senvora_close(handle_));
            handle_ = nullptr;
        }
    }

    // Clears the log after opening, so the requests counted later come only from the scripts and
    // not from the open itself. A failed ASSERT leaves only this helper; the calling test carries
    // on.
    void open(uint8_t addr, i2c_mode mode) {
        SenvoraCfg cfg = sensor_cfg(addr, mode);
        ASSERT_EQ(USB_CAMERA_NO_ERROR, Senvora_open(handle_, &cfg, 0));
        senvora_emu_board_log_clear(board_);
    }

    // Returns a copy of the log, so a later clear of the board's log does not change a vector
    // already taken.
    std::vector<senvora_emu_request> log() const {
        std::vector<senvora_emu_request> all(senvora_emu_board_log_count(board_));
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(0, senvora_emu_board_log_get(board_, i, &all[i]));
        }
        return all;
    }

    // Registers one control function, then applies it; the script's own
    // asserts decide whether it completed (0) or failed (-1, text on stdout).
    int apply(const std::string& body, int64_t val = 0) {
        // Store the text in the member before make_control takes its pointer. The control then
        // stays valid after this method returns, for as long as the fixture lives or until the
        // next apply.
        code_ = "function probe(v) " + body + " end";
        // The full int64 range keeps clamping out of the way: the script receives val unchanged.
        controls_ = {make_control("probe", INT64_MIN, INT64_MAX, code_)};
        EXPECT_EQ(0, Senvora_registerCtrls(handle_, controls_.data(), 1));
        // Capture starts after registration, so printed_ holds only what running the control
        // printed.
        testing::internal::CaptureStdout();
        int r = Senvora_setCtrl(handle_, "probe", val);
        printed_ = testing::internal::GetCapturedStdout();
        return r;
    }

    static senvora_emu* emu_;
    static senvora_emu_board* board_;
    static uint8_t fw_major_, fw_minor_;
    // Unlike the static bus and board, this is fresh for each test, because gtest builds a new
    // fixture object every time.
    SenvoraHandle handle_ = nullptr;
    std::string code_;
    std::vector<Control> controls_;
    std::string printed_;
};

senvora_emu* ControlsOnBoard::emu_ = nullptr;
senvora_emu_board* ControlsOnBoard::board_ = nullptr;
uint8_t ControlsOnBoard::fw_major_ = 0;
uint8_t ControlsOnBoard::fw_minor_ = 0;

// The done scenario: three controls, one broken; the two good ones set with
// values outside their limits; the board's sensor holds the clamped values,
// written with the configured family's request.
TEST_F(ControlsOnBoard, BrokenControlFailsAndGoodOnesWriteClampedValues) {
    open(kSensor16, I2C_MODE_16_16);
    const std::string exposure = "function exposure(v) assert(writeReg(0x3501, v) == 0) end";
    const std::string gain = "function gain(v) assert(writeReg(0x350A, v) == 0) end";
    const std::string broken = "function broken(v) writeReg(0x3000, v) -- no end";
    // The Lua comment runs to the end of the text, so the function is never closed and the chunk
    // fails to compile. Its place between the two good controls shows that registration goes on
    // after a failure.
    std::vector<Control> controls = {make_control("exposure", 1, 1000, exposure),
                                     make_control("broken", 0, 1, broken),
                                     make_control("gain", 16, 248, gain)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Senvora_registerCtrls(handle_, controls.data(), 3));
    std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this is a prefix test. Lua names a
    // chunk loaded from a string after its source text, which identifies the broken control.
    EXPECT_EQ(0u, printed.rfind("[string \"function broken(v)", 0)) << printed;
    EXPECT_EQ('\n', printed.back());

    // 5000 is above the maximum of 1000 and goes out as 1000, or 0x03E8; the gain of 0 is below
    // the minimum of 16 and goes out as 0x0010.
    EXPECT_EQ(0, Senvora_setCtrl(handle_, "exposure", 5000));
    EXPECT_EQ(0, Senvora_setCtrl(handle_, "gain", 0));

    uint32_t val = 0;
    ASSERT_EQ(0, senvora_emu_board_sensor_read(board_, kSensor16, 0x3501, &val));
    EXPECT_EQ(1000u, val);
    ASSERT_EQ(0, senvora_emu_board_sensor_read(board_, kSensor16, 0x350A, &val));
    EXPECT_EQ(16u, val);

    std::vector<senvora_emu_request> wire = log();
    // Just two entries are expected although the sensor was read twice above: the emulator's
    // direct sensor access is not logged as a request.
    ASSERT_EQ(2u, wire.size());
    const uint16_t regs[] = {0x3501, 0x350A};
    // Values travel high byte first.
    const uint8_t data[][2] = {{0x03, 0xE8}, {0x00, 0x10}};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(0x40, wire[i].bmRequestType);
        EXPECT_EQ(0xE1, wire[i].bRequest);
        EXPECT_EQ(kSensor16 << 8, wire[i].wValue);
        EXPECT_EQ(regs[i], wire[i].wIndex);
        EXPECT_EQ(2, wire[i].wLength);
        EXPECT_EQ(0, std::memcmp(data[i], wire[i].data, 2));
    }
}

TEST_F(ControlsOnBoard, RegisterFunctionsUseTheConfiguredFamilyAndAddress) {
    // One row per register family. The index column is the expected wIndex: 16-bit register
    // addresses appear unchanged, while 8-bit ones sit in the high byte, so register 0x41 becomes
    // 0x4100.
    struct Case {
        uint8_t addr;
        i2c_mode mode;
        uint16_t reg;
        uint32_t value;
        uint8_t write_code, read_code;
        uint16_t index;
        std::vector<uint8_t> payload;
    } cases[] = {
        {kSensor16, I2C_MODE_16_16, 0x3012, 0xBEEF, 0xE1, 0xE2, 0x3012, {0xBE, 0xEF}},
        {kSensor16, I2C_MODE_16_8, 0x3013, 0x5A, 0xE0, 0xDF, 0x3013, {0x5A}},
        {kSensor16, I2C_MODE_16_32, 0x3014, 0x11223344, 0xE5, 0xE6, 0x3014, {0x11, 0x22, 0x33, 0x44}},
        {kSensor8, I2C_MODE_8_16, 0x41, 0x1234, 0xD5, 0xD4, 0x4100, {0x12, 0x34}},
        {kSensor8, I2C_MODE_8_8, 0x42, 0xA5, 0xD7, 0xD6, 0x4200, {0xA5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "request 0x" << std::hex << int(c.write_code));
        // Each round opens its own camera, because the family is fixed by the configuration. The
        // handle is closed and cleared at the end of the round.
        open(c.addr, c.mode);
        char body[160];
        std::snprintf(body, sizeof body, "assert(writeReg(%u, v) == 0)", c.reg);
        ASSERT_EQ(0, apply(body, c.value)) << printed_;
        uint32_t val = 0;
        ASSERT_EQ(0, senvora_emu_board_sensor_read(board_, c.addr, c.reg, &val));
        EXPECT_EQ(c.value, val);
        std::vector<senvora_emu_request> wire = log();
        ASSERT_EQ(1u, wire.size());
        EXPECT_EQ(0x40, wire[0].bmRequestType);
        EXPECT_EQ(c.write_code, wire[0].bRequest);
        // The sensor address sits in the high byte of wValue, so 0x36 gives 0x3600.
        EXPECT_EQ(c.addr << 8, wire[0].wValue);
        EXPECT_EQ(c.index, wire[0].wIndex);
        ASSERT_EQ(c.payload.size(), wire[0].wLength);
        EXPECT_EQ(0, std::memcmp(c.payload.data(), wire[0].data, c.payload.size()));

        // readReg returns what the board's sensor holds.
        senvora_emu_board_log_clear(board_);
        // Flipping the low four bits gives a value that differs from the one just written but
        // still fits the register, for example 0x5A becomes 0x55. The read can then pass only if
        // it fetches the sensor's current content.
        uint32_t stored = c.value ^ 0x0F;
        ASSERT_EQ(0, senvora_emu_board_sensor_write(board_, c.addr, c.reg, stored));
        std::snprintf(body, sizeof body, "local s, x = readReg(%u) assert(s == 0 and x == %u, s .. ' ' .. x)",
                      c.reg, stored);
        EXPECT_EQ(0, apply(body)) << printed_;
        wire = log();
        ASSERT_EQ(1u, wire.size());
        EXPECT_EQ(0xC0, wire[0].bmRequestType);
        EXPECT_EQ(c.read_code, wire[0].bRequest);
        EXPECT_EQ(c.index, wire[0].wIndex);
        EXPECT_EQ(USB_CAMERA_NO_ERROR, Senvora_close(handle_));
        handle_ = nullptr;
    }
}

TEST_F(ControlsOnBoard, VendorRequestsCarryTheScriptsBytes) {
    open(kSensor16, I2C_MODE_16_16);
    // GetVR: the firmware version request fills the table from the reply.
    char body[256];
    std::snprintf(body, sizeof body,
                  "local t = {0, 0} local s = GetVR(0x80, 0, 0, 2, t) "
                  "assert(s == 0 and t[1] == %u and t[2] == %u, t[1] .. '.' .. t[2])",
                  fw_major_, fw_minor_);
    ASSERT_EQ(0, apply(body)) << printed_;
    std::vector<senvora_emu_request> wire = log();
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(0xC0, wire[0].bmRequestType);
    EXPECT_EQ(0x80, wire[0].bRequest);
    EXPECT_EQ(0, wire[0].wValue);
    EXPECT_EQ(0, wire[0].wIndex);
    EXPECT_EQ(2, wire[0].wLength);

    // SendVR: a user-data write of four bytes at address 0x10.
    senvora_emu_board_log_clear(board_);
    // The board's user-data address 0x10 is reached at wValue 0x1C00 + 0x10, as the direct read
    // below confirms.
    ASSERT_EQ(0, apply("assert(SendVR(0xF8, 0x1C00 + 0x10, 4 * 256, 4, {1, 2, 3, 4}) == 0)")) << printed_;
    uint8_t stored[4] = {};
    ASSERT_EQ(0, senvora_emu_board_userdata_read(board_, 0x10, stored, 4));
    EXPECT_EQ(0, std::memcmp("\x01\x02\x03\x04", stored, 4));
    wire = log();
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(0x40, wire[0].bmRequestType);
    EXPECT_EQ(0xF8, wire[0].bRequest);
    EXPECT_EQ(0x1C10, wire[0].wValue);
    EXPECT_EQ(4 * 256, wire[0].wIndex);
    EXPECT_EQ(4, wire[0].wLength);

    // A length above 16 goes out as 16; the table's elements past 16 stay.
    senvora_emu_board_log_clear(board_);
    // Sixteen different bytes, 0xC0 to 0xCF, so a shifted or repeated element would show.
    uint8_t pattern[16];
    for (uint8_t i = 0; i < 16; ++i) {
        pattern[i] = static_cast<uint8_t>(0xC0 + i);
    }
    ASSERT_EQ(0, senvora_emu_board_userdata_write(board_, 0x20, pattern, sizeof pattern));
    // The script asks for 40 bytes into a table of 20 zeros. Elements 1 to 16 must become 0xC0 to
    // 0xCF, and 17 to 20 must still be 0.
    ASSERT_EQ(0, apply("local t = {} for i = 1, 20 do t[i] = 0 end "
                       "assert(GetVR(0xF7, 0x1C00 + 0x20, 16 * 256, 40, t) == 0) "
                       "for i = 1, 16 do assert(t[i] == 0xC0 + i - 1, i) end "
                       "for i = 17, 20 do assert(t[i] == 0, i) end"))
        << printed_;
    wire = log();
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(16, wire[0].wLength);
}

// Before open and after close every board function fails with the camera's
// "not open" status, and nothing reaches the board.
TEST_F(ControlsOnBoard, ScriptsSeeNotOpenStatusesBeforeOpenAndAfterClose) {
    const char* body =
        "assert(writeReg(1, 2) == 65281) "
        "local s, x = readReg(1) assert(s == 65281, s) "
        "assert(SendVR(0xF8, 0x1C00, 256, 1, {1}) == 65281) "
        "assert(GetVR(0x80, 0, 0, 2, {0, 0}) == 65281)";
    SenvoraCfg cfg = sensor_cfg(kSensor16, I2C_MODE_16_16);
    // The open fails but still leaves a handle that accepts controls and runs scripts, so it has
    // to be closed like any other.
    EXPECT_NE(USB_CAMERA_NO_ERROR, Senvora_open(handle_, &cfg, 7));  // no eighth board
    senvora_emu_board_log_clear(board_);
    EXPECT_EQ(0, apply(body)) << printed_;
    EXPECT_EQ(0u, senvora_emu_board_log_count(board_));
    EXPECT_EQ(USB_CAMERA_NO_ERROR, Senvora_close(handle_));
    handle_ = nullptr;

    open(kSensor16, I2C_MODE_16_16);
    // Shows that the same handle works while open, so the statuses seen afterwards come from the
    // close.
    ASSERT_EQ(0, apply("assert(writeReg(0x3020, 7) == 0)")) << printed_;
    // Closes the device through the C++ object, not with Senvora_close, so the handle stays usable
    // for scripts. TearDown closes the handle later.
    static_cast<UsbCameraLib*>(handle_)->close();
    senvora_emu_board_log_clear(board_);
    EXPECT_EQ(0, apply(body)) << printed_;
    EXPECT_EQ(0u, senvora_emu_board_log_count(board_));
}

TEST_F(ControlsOnBoard, MissingFunctionPrintsItsNameAndAnEmptyLine) {
    open(kSensor16, I2C_MODE_16_16);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Senvora_setCtrl(handle_, "no_such_control", 1));
    EXPECT_EQ("no_such_control not a function\n\n", testing::internal::GetCapturedStdout());

    // A script error is printed as one line and fails the call.
    EXPECT_EQ(-1, apply("error('exposure out of order')"));
    // Searches for the text instead of comparing the whole output, because Lua's error puts the
    // script position in front of the message.
    EXPECT_NE(std::string::npos, printed_.find("exposure out of order\n")) << printed_;
}

// The worked examples of the controls guide, as written there.
TEST_F(ControlsOnBoard, GuideExamplesRun) {
    open(kSensor16, I2C_MODE_16_16);
    const std::string gain =
        "function gain(v)\n"
        "  local g = math.tointeger(v)\n"
        "  local s1 = writeReg(0x350A, g >> 8)\n"
        "  local s2 = writeReg(0x350B, g & 0xFF)\n"
        "  assert(s1 == 0 and s2 == 0, \"gain: register write failed\")\n"
        "end\n";
    const std::string mirror =
        "function mirror(v)\n"
        "  local status, reg = readReg(0x3820)\n"
        "  assert(status == 0, \"mirror: read failed\")\n"
        "  reg = math.tointeger(reg)\n"
        "  if v ~= 0 then reg = reg | 0x06 else reg = reg & ~0x06 end\n"
        "  assert(writeReg(0x3820, reg) == 0, \"mirror: write failed\")\n"
        "end\n";
    const std::string profile =
        "function save_profile(v)\n"
        "  local ver = {0, 0}\n"
        "  assert(GetVR(0x80, 0, 0, 2, ver) == 0, \"firmware version request failed\")\n"
        "  print((\"firmware %d.%d\"):format(ver[1], ver[2]))\n"
        "  local profile = math.tointeger(v)\n"
        "  local bytes = {profile >> 8, profile & 0xFF}\n"
        "  assert(SendVR(0xF8, 0x1C00 + 0x10, 2 * 256, 2, bytes) == 0, \"user data write failed\")\n"
        "end\n";
    std::vector<Control> controls = {make_control("gain", 16, 1023, gain), make_control("mirror", 0, 1, mirror),
                                     make_control("save_profile", 0, 65535, profile)};
    ASSERT_EQ(0, Senvora_registerCtrls(handle_, controls.data(), 3));

    // Preloads a non-zero high byte, so the zero checked below must come from the script. The
    // value 0 is clamped to 16, which splits into 0 for 0x350A and 16 for 0x350B.
    ASSERT_EQ(0, senvora_emu_board_sensor_write(board_, kSensor16, 0x350A, 0x77));
    ASSERT_EQ(0, Senvora_setCtrl(handle_, "gain", 0));
    // The starting values differ from the expected ones, so a read that stores nothing cannot
    // pass.
    uint32_t hi = 1, lo = 0;
    ASSERT_EQ(0, senvora_emu_board_sensor_read(board_, kSensor16, 0x350A, &hi));
    ASSERT_EQ(0, senvora_emu_board_sensor_read(board_, kSensor16, 0x350B, &lo));
    EXPECT_EQ(0u, hi);
    EXPECT_EQ(16u, lo);

    // 0x41 has both mirror bits clear and other bits set. Turning mirror on gives 0x41 | 0x06 =
    // 0x47, and turning it off restores 0x41, which proves that the other bits survive.
    ASSERT_EQ(0, senvora_emu_board_sensor_write(board_, kSensor16, 0x3820, 0x41));
    ASSERT_EQ(0, Senvora_setCtrl(handle_, "mirror", 1));
    uint32_t reg = 0;
    ASSERT_EQ(0, senvora_emu_board_sensor_read(board_, kSensor16, 0x3820, &reg));
    EXPECT_EQ(0x47u, reg);
    ASSERT_EQ(0, Senvora_setCtrl(handle_, "mirror", 0));
    ASSERT_EQ(0, senvora_emu_board_sensor_read(board_, kSensor16, 0x3820, &reg));
    EXPECT_EQ(0x41u, reg);

    testing::internal::CaptureStdout();
    // 513 is 0x0201, so the script stores the bytes 2 and 1.
    ASSERT_EQ(0, Senvora_setCtrl(handle_, "save_profile", 513));
    std::string printed = testing::internal::GetCapturedStdout();
    char want[64];
    std::snprintf(want, sizeof want, "firmware %u.%u\n", fw_major_, fw_minor_);
    EXPECT_EQ(want, printed);
    uint8_t bytes[2] = {};
    ASSERT_EQ(0, Senvora_readUserData(handle_, 0x10, 2, bytes));
    EXPECT_EQ(2, bytes[0]);
    EXPECT_EQ(1, bytes[1]);
}

// Every camera object, also the temporary one of each scan, has its own
// interpreter and releases it when destroyed; the leak checker of the
// sanitizer build watches this test's process.
TEST_F(ControlsOnBoard, InterpretersAreReleasedAtCloseAndScan) {
    // The global table holds 1000 distinct strings of over 100 characters, roughly 100 KB that
    // stays reachable until its interpreter goes, so one that is not released makes a clear leak.
    const std::string code = "big = {} for i = 1, 1000 do big[i] = ('x'):rep(100) .. i end "
                             "function exposure(v) assert(writeReg(0x3501, v) == 0) end";
    std::vector<Control> controls = {make_control("exposure", 1, 1000, code)};
    for (int i = 0; i < 5; ++i) {
        SenvoraIndexinfo found[8] = {};
        // The scan runs while no camera is open in this test, and must find the single board of
        // the suite.
        EXPECT_EQ(1u, Senvora_scan(found));
        open(kSensor16, I2C_MODE_16_16);
        EXPECT_EQ(0, Senvora_registerCtrls(handle_, controls.data(), 1));
        EXPECT_EQ(0, Senvora_setCtrl(handle_, "exposure", 20 + i));
        EXPECT_EQ(USB_CAMERA_NO_ERROR, Senvora_close(handle_));
        handle_ = nullptr;
    }
    uint32_t val = 0;
    ASSERT_EQ(0, senvora_emu_board_sensor_read(board_, kSensor16, 0x3501, &val));
    // The rounds write 20 to 24, so the last one leaves 24.
    EXPECT_EQ(24u, val);
}

}  // namespace
