// Transport faults of the emulated board seen through the public C interface:
// control transfers that never complete or reply short, I2C statuses of one
// device or register, CPLD detection with and without a CPLD, and a paced
// stream whose FIFO overflows while the host takes no data.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "SenvoraLib.h"
#include "capture_emu.h"
#include "core_emu.h"
#include "senvora_emu.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Logged requests with code `code` to CPLD register `reg`.
std::vector<senvora_emu_request> cpld_requests(senvora_emu_board* b, uint8_t code, uint8_t reg) {
    std::vector<senvora_emu_request> v;
    for (const senvora_emu_request& r : core_emu::requests(b, code))
        if (r.wValue == 0x46 * 256 && r.wIndex == reg * 256) v.push_back(r);
    return v;
}

// One bus per test and a camera opened on its first board.
class TransportFaults : public core_emu::Bus {
protected:
    SenvoraHandle cam = nullptr;

    void TearDown() override {
        if (cam) Senvora_close(cam);
        cam = nullptr;
        core_emu::Bus::TearDown();
    }

    void open_first() {
        SenvoraCfg cfg = core_emu::default_cfg();
        ASSERT_EQ(Senvora_open(cam, &cfg, 0), 0u);
    }
};

// A control transfer the board never answers ends with libusb's 1000 ms
// timeout: the request fails with USB_CAMERA_VR_COMMAND_ERROR, the board is
// not touched, and the next request works.
TEST_F(TransportFaults, UnansweredControlTransferTimesOutAndTheNextOneWorks) {
    senvora_emu_board* b = add("usb2");
    open_first();
    ASSERT_EQ(senvora_emu_board_sensor_write(b, 0x36, 0x3012, 0xBEEF), 0);

    struct Row {
        const char* what;
        int32_t only;  // request code held, -1 any
        bool write;
    };
    for (const Row& row : {Row{"read 0xE2", 0xE2, false}, Row{"write, any code", -1, true}}) {
        SCOPED_TRACE(row.what);
        senvora_emu_board_log_clear(b);
        ASSERT_EQ(senvora_emu_board_hold_control(b, 1, row.only), 0);
        Uint32 v = 0;
        const auto t0 = Clock::now();
        const Uint32 r = row.write ? Senvora_writeReg_16_16(cam, 0x36, 0x3012, 0x1234)
                                   : Senvora_readReg_16_16(cam, 0x36, 0x3012, &v);
        const long long ms = ms_since(t0);
        EXPECT_EQ(r, USB_CAMERA_VR_COMMAND_ERROR);
        EXPECT_GE(ms, 900);
        EXPECT_LT(ms, 5000);
        const std::vector<senvora_emu_request> log = core_emu::requests(b);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].status, -110);
        uint32_t stored = 0;
        ASSERT_EQ(senvora_emu_board_sensor_read(b, 0x36, 0x3012, &stored), 0);
        EXPECT_EQ(stored, 0xBEEFu) << "a held write reached the sensor";

        EXPECT_EQ(Senvora_readReg_16_16(cam, 0x36, 0x3012, &v), 0u);
        EXPECT_EQ(v, 0xBEEFu);
    }
}

// A device-to-host request answered with fewer bytes than asked succeeds and
// reports the requested length; register reads decode the missing bytes as
// zeros.
TEST_F(TransportFaults, ShortRepliesSucceedWithTheRequestedLength) {
    senvora_emu_board* b = add("usb2");
    open_first();

    Uint8 buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    Uint32 n = 0;
    ASSERT_EQ(senvora_emu_board_short_control(b, 1, 0x80, 1), 0);
    EXPECT_EQ(Senvora_VRCMD(cam, 0x80, 0x80, 0, 0, 2, buf, &n), USB_CAMERA_NO_ERROR);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(buf[0], 3);  // firmware major of the preset
    ASSERT_EQ(senvora_emu_board_short_control(b, 1, -1, 0), 0);
    EXPECT_EQ(Senvora_getboardConfig(cam, 0x80, 0, 0, 2, buf), USB_CAMERA_NO_ERROR);
    std::vector<senvora_emu_request> log = core_emu::requests(b, 0x80);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].actual, 1u);
    EXPECT_EQ(log.back().actual, 0u);

    ASSERT_EQ(senvora_emu_board_sensor_write(b, 0x36, 0x3012, 0xABCD), 0);
    const struct {
        uint32_t bytes;
        Uint32 value;
    } rows[] = {{0, 0}, {1, 0xAB00}, {2, 0xABCD}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        ASSERT_EQ(senvora_emu_board_short_control(b, 1, 0xE2, row.bytes), 0);
        Uint32 v = 0x5555;
        EXPECT_EQ(Senvora_readReg_16_16(cam, 0x36, 0x3012, &v), 0u);
        EXPECT_EQ(v, row.value);
    }
    Uint32 v = 0;
    EXPECT_EQ(Senvora_readReg_16_16(cam, 0x36, 0x3012, &v), 0u);  // fault used up
    EXPECT_EQ(v, 0xABCDu);
}

// An I2C status set for one register (or one device) reaches exactly those
// reads; readReg_8_8 on a USB 3 board and readReg_16_32 return it, with the
// value still decoded.
TEST_F(TransportFaults, I2cStatusOfOneRegisterOrDevice) {
    senvora_emu_board* b = add("usb3");
    open_first();
    ASSERT_EQ(senvora_emu_board_sensor_write(b, 0x36, 0x12, 0x11223344), 0);
    ASSERT_EQ(senvora_emu_board_set_i2c_status_at(b, 0x36, 0x12, 7), 0);

    Uint32 v = 0;
    EXPECT_EQ(Senvora_readReg_8_8(cam, 0x36, 0x12, &v), 7u);
    EXPECT_EQ(v, 0x44u);
    EXPECT_EQ(Senvora_readReg_16_32(cam, 0x36, 0x12, &v), 7u);
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_EQ(Senvora_readReg_8_8(cam, 0x36, 0x13, &v), 0u);
    EXPECT_EQ(Senvora_readReg_16_32(cam, 0x36, 0x3012, &v), 0u);
    EXPECT_EQ(Senvora_readReg_8_8(cam, 0x46, 0, &v), 0u);  // the CPLD answers normally
    EXPECT_EQ(v, 40u);

    // The whole device: every other register too; the register's own setting wins.
    ASSERT_EQ(senvora_emu_board_set_i2c_status_at(b, 0x36, -1, 10), 0);
    EXPECT_EQ(Senvora_readReg_8_8(cam, 0x36, 0x13, &v), 10u);
    EXPECT_EQ(Senvora_readReg_16_32(cam, 0x36, 0x3012, &v), 10u);
    EXPECT_EQ(Senvora_readReg_8_8(cam, 0x36, 0x12, &v), 7u);
    EXPECT_EQ(Senvora_readReg_8_8(cam, 0x46, 0, &v), 0u);

    // Status 0 removes a setting.
    ASSERT_EQ(senvora_emu_board_set_i2c_status_at(b, 0x36, 0x12, 0), 0);
    EXPECT_EQ(Senvora_readReg_8_8(cam, 0x36, 0x12, &v), 10u);
    ASSERT_EQ(senvora_emu_board_set_i2c_status_at(b, 0x36, -1, 0), 0);
    EXPECT_EQ(Senvora_readReg_16_32(cam, 0x36, 0x12, &v), 0u);
}

// CPLD detection at open: with a CPLD the scratch register 4 ends with its
// original value (a test value written, then the original); without one the
// board still opens.
TEST_F(TransportFaults, CpldDetectionRestoresRegister4AndABoardWithoutCpldOpens) {
    senvora_emu_board* with = add("usb2");
    senvora_emu_board* without = add("usb2", [](senvora_emu_board_config& c) { c.has_cpld = 0; });
    ASSERT_EQ(senvora_emu_board_cpld_write(with, 4, 0x5A), 0);

    open_first();
    uint8_t reg4 = 0;
    ASSERT_EQ(senvora_emu_board_cpld_read(with, 4, &reg4), 0);
    EXPECT_EQ(reg4, 0x5A);
    const std::vector<senvora_emu_request> writes = cpld_requests(with, 0xD7, 4);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].data[0], 0x5A);
    EXPECT_EQ(writes[1].data[0], 0x5A);
    EXPECT_GE(cpld_requests(with, 0xD6, 4).size(), 2u);
    EXPECT_EQ(Senvora_setMode(cam, 1), 0u);
    Senvora_close(cam);
    cam = nullptr;

    SenvoraCfg cfg = core_emu::default_cfg();
    ASSERT_EQ(Senvora_open(cam, &cfg, 1), 0u);
    EXPECT_EQ(cpld_requests(without, 0xD7, 4).size(), 1u) << "detection fails after its test write";
    Uint32 v = 0;
    EXPECT_EQ(Senvora_readSensorReg(cam, 0x3012, &v), 0u);  // the board works
}

// A USB 2 board without CPLD cannot take triggers, so trigger mode is
// refused (readReg_8_8 hides the board status on USB 2 boards, so the NACKed
// reads of the missing CPLD's registers must not pass for a version and date).
TEST_F(TransportFaults, BoardWithoutCpldRefusesTriggerMode) {
    add("usb2", [](senvora_emu_board_config& c) { c.has_cpld = 0; });
    open_first();
    EXPECT_EQ(Senvora_setMode(cam, 1), USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR);
    EXPECT_EQ(Senvora_softTrigger(cam), USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR);
}

// A paced stream whose host stops taking data loses whole frames once its
// FIFO is full; the library sees a counter gap, the frames around it are
// intact.
class StreamOverflow : public capture_emu::Camera {};

TEST_F(StreamOverflow, HostFallingBehindLosesWholeFramesWithACounterGap) {
    open_board("usb2", {320, 240, 1, FORMAT_MODE_RAW}, 0,
               [](senvora_emu_board_config& c) { c.fps = 100; });
    ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
    capture_checked(10);

    // Longer than the host's 32 queued transfers and the board's FIFO hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    // The frames held in the host's transfers and the FIFO come first, then
    // the gap; pump until 20 frames after it arrived. A slow host (a
    // sanitizer build on a loaded machine) may fall behind once more, so
    // only "at least one gap" is certain.
    int gaps = 0, after_gap = 0;
    uint32_t last = 0;
    const auto t0 = Clock::now();
    while (after_gap < 20 && ms_since(t0) < 10000) {
        const Uint32 r = Senvora_captureImage(cam);
        if (r == USB_CAMERA_FRAME_INDEX_ERROR)
            ++gaps;
        else
            EXPECT_LE(r, 255u) << Senvora_statusText(r);
        while (Senvora_availableImage(cam) > 0) {
            const uint32_t n = check_and_release();
            EXPECT_GT(n, last);
            last = n;
            if (gaps) ++after_gap;
        }
    }
    EXPECT_GE(after_gap, 20);
    EXPECT_GE(gaps, 1);
    senvora_emu_stream_state st{};
    ASSERT_EQ(senvora_emu_board_stream_state(board, &st), 0);
    EXPECT_GT(st.frames_dropped, 0u);
    EXPECT_EQ(Senvora_endCaptureImage(cam), 0u);
}

}  // namespace
