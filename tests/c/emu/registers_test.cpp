// Sensor and CPLD register access on emulated boards: the request families
// on the wire, the values that reach the sensor, status bytes and failures.
#include "core_emu.h"

using namespace core_emu;

namespace {

// The tests put emulated boards carrying a 16-bit and an 8-bit sensor on the bus, make register
// calls through the C interface, and check the result from up to three sides: the returned status,
// the value held in the emulated sensor, and the board's log of control requests. The Registers
// fixture opens one camera and empties the log, so log counts cover only the test's own calls. The
// test that compares two boards opens its own cameras instead and leaves the fixture's handle
// null.
constexpr uint8_t kSensor8 = 0x21;   // 8-bit register addresses
constexpr uint8_t kSensor16 = 0x36;  // 16-bit register addresses (the presets' sensor)

// A board with both kinds of sensor.
void two_sensors(senvora_emu_board_config& c) {
    c.sensor_count = 2;
    c.sensor_addr[0] = kSensor16;
    c.sensor_reg_bits[0] = 16;
    c.sensor_addr[1] = kSensor8;
    c.sensor_reg_bits[1] = 8;
}

class Registers : public Bus {
protected:
    senvora_emu_board* board = nullptr;
    SenvoraHandle h = nullptr;

    // The mode and address go into the configuration, where only the sensor shortcuts depend on
    // them; the readReg and writeReg calls name both themselves. Clearing the log comes last so
    // that nothing logged during opening is counted.
    void open(const char* presetName, i2c_mode mode = I2C_MODE_16_16, Uint32 addr = kSensor16) {
        board = add(presetName, two_sensors);
        SenvoraCfg cfg = default_cfg(mode);
        cfg.u32I2cAddr = addr;
        ASSERT_EQ(Senvora_autoopen(h, &cfg), 0u);
        senvora_emu_board_log_clear(board);
    }
    void TearDown() override {
        // The handle stays null in a test that never calls open().
        if (h) Senvora_close(h);
        Bus::TearDown();
    }
};

}  // namespace

TEST_F(Registers, FamiliesOnTheWireAndInTheSensor) {
    open("usb2");  // firmware 3.20: every family available
    struct Case {
        const char* name;
        Uint32 (*write)(SenvoraHandle, Uint32, Uint32, Uint32);
        Uint32 (*read)(SenvoraHandle, Uint32, Uint32, Uint32*);
        uint8_t dev;
        Uint32 reg, val;
        uint8_t wcode, rcode;
        // The 8-bit families carry the register in the high byte of wIndex, cut to 8 bits: 0x112
        // becomes 0x12 and goes out as 0x1200. The 16-bit families send it unchanged.
        uint16_t index;
        // The value goes out high byte first and cut to the family's width: 0xBEEF is sent as BE
        // EF, and 0x1AB in the 8_8 row as AB alone, which is also what must be stored.
        std::vector<uint8_t> payload;
        Uint32 stored;
    } cases[] = {
        {"8_8", Senvora_writeReg_8_8, Senvora_readReg_8_8, kSensor8, 0x112, 0x1AB, 0xD7, 0xD6,
         0x1200, {0xAB}, 0xAB},
        {"8_16", Senvora_writeReg_8_16, Senvora_readReg_8_16, kSensor8, 0x13, 0xBEEF, 0xD5, 0xD4,
         0x1300, {0xBE, 0xEF}, 0xBEEF},
        {"16_8", Senvora_writeReg_16_8, Senvora_readReg_16_8, kSensor16, 0x3012, 0x5A, 0xE0, 0xDF,
         0x3012, {0x5A}, 0x5A},
        {"16_16", Senvora_writeReg_16_16, Senvora_readReg_16_16, kSensor16, 0x3014, 0x1234, 0xE1,
         0xE2, 0x3014, {0x12, 0x34}, 0x1234},
        {"16_32", Senvora_writeReg_16_32, Senvora_readReg_16_32, kSensor16, 0x3016, 0x11223344,
         0xE5, 0xE6, 0x3016, {0x11, 0x22, 0x33, 0x44}, 0x11223344},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        senvora_emu_board_log_clear(board);
        ASSERT_EQ(k.write(h, k.dev, k.reg, k.val), 0u);
        Uint32 back = 0;
        ASSERT_EQ(k.read(h, k.dev, k.reg, &back), 0u);
        EXPECT_EQ(back, k.stored);
        uint32_t inSensor = 0;
        // Reads the sensor directly, so a write and a read that were wrong in the same way could
        // not hide each other.
        ASSERT_EQ(senvora_emu_board_sensor_read(board, k.dev, static_cast<uint16_t>(k.reg), &inSensor), 0);
        EXPECT_EQ(inSensor, k.stored);

        std::vector<senvora_emu_request> log = requests(board);
        ASSERT_EQ(log.size(), 2u);
        const senvora_emu_request& w = log[0];
        EXPECT_EQ(w.bmRequestType, 0x40);
        EXPECT_EQ(w.bRequest, k.wcode);
        EXPECT_EQ(w.wValue, k.dev << 8);
        EXPECT_EQ(w.wIndex, k.index);
        EXPECT_EQ(w.wLength, k.payload.size());
        EXPECT_EQ(std::vector<uint8_t>(w.data, w.data + w.actual), k.payload);
        const senvora_emu_request& r = log[1];
        EXPECT_EQ(r.bmRequestType, 0xC0);
        EXPECT_EQ(r.bRequest, k.rcode);
        EXPECT_EQ(r.wValue, k.dev << 8);
        EXPECT_EQ(r.wIndex, k.index);
        // A read asks for one byte more than the value: 2 for 8_8, 5 for 16_32.
        EXPECT_EQ(r.wLength, k.payload.size() + 1);
    }
}

// Address 0x46 belongs to neither sensor, yet the write uses the ordinary 8_8 request, with
// register 3 in the high byte of wIndex.
TEST_F(Registers, CpldWriteThroughTheCInterface) {
    open("usb2");
    EXPECT_EQ(Senvora_writeReg_8_8(h, 0x46, 3, 0x40), 0u);
    std::vector<senvora_emu_request> log = requests(board);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bRequest, 0xD7);
    EXPECT_EQ(log[0].wValue, 0x4600);
    EXPECT_EQ(log[0].wIndex, 0x0300);
    ASSERT_EQ(log[0].actual, 1u);
    EXPECT_EQ(log[0].data[0], 0x40);
}

TEST_F(Registers, BoardStatusByteSeenOnlyWhereReported) {
    struct Case {
        const char* preset;
        Uint32 expect8_8;
    } cases[] = {{"usb3", 7}, {"usb2", 0}};
    // The first board stays on the bus after its camera closes, so the second is opened at index
    // 1.
    Uint32 index = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.preset);
        senvora_emu_board* b = add(k.preset, two_sensors);
        SenvoraHandle cam = nullptr;
        SenvoraCfg cfg = default_cfg();
        ASSERT_EQ(Senvora_open(cam, &cfg, index++), 0u);
        ASSERT_EQ(senvora_emu_board_sensor_write(b, kSensor8, 0x20, 0x5A), 0);
        senvora_emu_board_set_i2c_status(b, 7);
        Uint32 v = 0;
        EXPECT_EQ(Senvora_readReg_8_8(cam, kSensor8, 0x20, &v), k.expect8_8);
        // The value must arrive even when the call returns the non-zero status 7.
        EXPECT_EQ(v, 0x5Au);
        senvora_emu_board_set_i2c_status(b, 0);
        Senvora_close(cam);
    }
}

// Unlike the 8_8 read, which returns 0 on the same preset, this family passes the status on. The
// second read shows that the status does not stick.
TEST_F(Registers, ThirtyTwoBitReadReturnsTheBoardStatus) {
    open("usb2");
    senvora_emu_board_sensor_write(board, kSensor16, 0x3000, 0xA1B2C3D4);
    senvora_emu_board_set_i2c_status(board, 10);
    Uint32 v = 0;
    EXPECT_EQ(Senvora_readReg_16_32(h, kSensor16, 0x3000, &v), 10u);
    senvora_emu_board_set_i2c_status(board, 0);
    EXPECT_EQ(Senvora_readReg_16_32(h, kSensor16, 0x3000, &v), 0u);
    EXPECT_EQ(v, 0xA1B2C3D4u);
}

TEST_F(Registers, OldFirmwareRefusesThirtyTwoBitValuesWithoutSending) {
    open("usb2b");  // firmware 2.10
    // A marker value: a refused read must leave the caller's variable untouched.
    Uint32 v = 0xCAFE;
    EXPECT_EQ(Senvora_readReg_16_32(h, kSensor16, 1, &v), (Uint32)USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR);
    EXPECT_EQ(Senvora_writeReg_16_32(h, kSensor16, 1, 2), (Uint32)USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR);
    EXPECT_EQ(v, 0xCAFEu);
    EXPECT_EQ(senvora_emu_board_log_count(board), 0u);
}

// The fixture's default mode would send 0xE1 and 0xE2, so codes 0xD5 and 0xD4 show that the
// configured family was used.
TEST_F(Registers, SensorShortcutsUseTheConfiguredFamilyAndAddress) {
    open("usb2", I2C_MODE_8_16, kSensor8);
    EXPECT_EQ(Senvora_writeSensorReg(h, 0x13, 0x4321), 0u);
    Uint32 v = 0;
    EXPECT_EQ(Senvora_readSensorReg(h, 0x13, &v), 0u);
    EXPECT_EQ(v, 0x4321u);
    std::vector<senvora_emu_request> log = requests(board);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bRequest, 0xD5);
    EXPECT_EQ(log[0].wValue, kSensor8 << 8);
    EXPECT_EQ(log[1].bRequest, 0xD4);
}

TEST_F(Registers, StalledRequestIsACommandError) {
    open("usb2");
    // Stalls a single 0xE2 request, the 16_16 read. A hidden retry would get through and return 0,
    // so the error status shows that none was made.
    senvora_emu_board_stall_control(board, 1, 0xE2);
    Uint32 v = 0;
    EXPECT_EQ(Senvora_readReg_16_16(h, kSensor16, 0x3000, &v), (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
    EXPECT_EQ(Senvora_readReg_16_16(h, kSensor16, 0x3000, &v), 0u) << "no retry, no lasting effect";
    senvora_emu_board_stall_control(board, 1, 0xE1);
    EXPECT_EQ(Senvora_writeReg_16_16(h, kSensor16, 0x3000, 1), (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
}
