// Raw vendor requests, board user data and requests on a camera without a
// device, on emulated boards.
#include "core_emu.h"

using namespace core_emu;

namespace {

// Fixture for one board and one camera on the emulated bus. Tests call open() themselves, so a
// test can also set up the board its own way or check a camera that never opened.
class Transport : public Bus {
protected:
    senvora_emu_board* board = nullptr;
    SenvoraHandle h = nullptr;

    // The ASSERT ends only this helper, not the calling test. The log is cleared after the open so
    // that tests can count from zero and index log[0] as their own first request.
    void open(const char* presetName = "usb2") {
        board = add(presetName);
        SenvoraCfg cfg = default_cfg();
        ASSERT_EQ(Senvora_autoopen(h, &cfg), 0u);
        senvora_emu_board_log_clear(board);
    }
    // The camera is closed before the base teardown runs; h may still be null if the test never
    // opened one.
    void TearDown() override {
        if (h) Senvora_close(h);
        Bus::TearDown();
    }
};

}  // namespace

// Each call gets otherwise usable arguments, so the missing device is what decides the result.
TEST_F(Transport, RequestsBeforeOpenAreRefused) {
    add("usb2");
    SenvoraCfg cfg = default_cfg();
    cfg.u32Width = 0;  // refused everywhere: the camera stays closed
    ASSERT_EQ(Senvora_autoopen(h, &cfg), (Uint32)USB_CAMERA_SIZE_EXCEED_ERROR);
    Uint8 buf[8] = {};
    // A value no request here would produce, so a count written on the refused path shows up.
    Uint32 num = 1234, v = 0;
    EXPECT_EQ(Senvora_VRCMD(h, 0x80, 0x80, 0, 0, 2, buf, &num), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(num, 1234u) << "count untouched";
    EXPECT_EQ(Senvora_getboardConfig(h, 0x80, 0, 0, 2, buf), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(Senvora_setboardConfig(h, 0xA1, 0, 0, 0, nullptr), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(Senvora_readReg_16_16(h, 0x36, 1, &v), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(Senvora_writeSensorReg(h, 1, 1), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(Senvora_readUserData(h, 0, 8, buf), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(Senvora_writeUserData(h, 0, 8, buf), (Uint32)USB_CAMERA_USB_CREATE_ERROR)
        << "a write that reached no board is not a success";
}

// Value and index have four different bytes, so swapped fields or swapped byte order would fail.
// The type byte is the vendor bit 0x40, plus 0x80 when data flows to the host.
TEST_F(Transport, BoardConfigRequestTypesAndFields) {
    open();
    Uint8 in[2] = {};
    EXPECT_EQ(Senvora_getboardConfig(h, 0x80, 0x0102, 0x0304, 2, in), 0u);
    Uint8 out[3] = {0xAA, 0xBB, 0xCC};
    // The result is ignored because the request is logged even if the board refuses it.
    Senvora_setboardConfig(h, 0xC5, 0x0506, 0x0708, 3, out);  // a code the board may refuse
    std::vector<senvora_emu_request> log = requests(board);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bmRequestType, 0xC0);
    EXPECT_EQ(log[0].bRequest, 0x80);
    EXPECT_EQ(log[0].wValue, 0x0102);
    EXPECT_EQ(log[0].wIndex, 0x0304);
    EXPECT_EQ(log[0].wLength, 2);
    EXPECT_EQ(in[0], 3);  // firmware 3.20 of the preset
    EXPECT_EQ(in[1], 20);
    EXPECT_EQ(log[1].bmRequestType, 0x40);
    EXPECT_EQ(log[1].bRequest, 0xC5);
    EXPECT_EQ(log[1].wValue, 0x0506);
    EXPECT_EQ(log[1].wIndex, 0x0708);
    EXPECT_EQ(log[1].wLength, 3);
}

TEST_F(Transport, LengthIsCutTo16BitsAndTheCountIsTheRequestedSize) {
    open();
    // As large as the full requested length, though only the low 16 bits go on the wire: 65552 is
    // 0x10010, which leaves 0x0010, or 16.
    std::vector<Uint8> buf(65536 + 16);
    Uint32 num = 0;
    EXPECT_EQ(Senvora_VRCMD(h, 0x80, 0x80, 0, 0, 65536 + 16, buf.data(), &num), 0u);
    EXPECT_EQ(num, 65536u + 16);
    // A reply shorter than asked is a success that reports the requested length.
    EXPECT_EQ(Senvora_VRCMD(h, 0x80, 0x80, 0, 0, 8, buf.data(), &num), 0u);
    EXPECT_EQ(num, 8u);
    std::vector<senvora_emu_request> log = requests(board);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].wLength, 16);
    EXPECT_EQ(log[1].wLength, 8);
    EXPECT_LT(log[1].actual, 8u);
}

TEST_F(Transport, NullBufferWithALengthIsRefusedUnsent) {
    open();
    Uint32 num = 77;
    EXPECT_EQ(Senvora_VRCMD(h, 0x80, 0x80, 0, 0, 4, nullptr, &num), (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
    EXPECT_EQ(num, 77u);
    EXPECT_EQ(senvora_emu_board_log_count(board), 0u);
    // Zero length needs no buffer.
    EXPECT_EQ(Senvora_VRCMD(h, 0x80, 0x80, 0, 0, 0, nullptr, &num), 0u);
    EXPECT_EQ(num, 0u);
}

// Unlike a request refused unsent, one that went out and failed still sets the count.
TEST_F(Transport, StallIsACommandErrorAndCountStillReported) {
    open();
    // One stall, for whichever request code comes next.
    senvora_emu_board_stall_control(board, 1, -1);
    Uint8 buf[2] = {};
    Uint32 num = 0;
    EXPECT_EQ(Senvora_VRCMD(h, 0x80, 0x80, 0, 0, 2, buf, &num), (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
    EXPECT_EQ(num, 2u);
}

TEST_F(Transport, UserDataRoundTripAndWireFields) {
    open();
    Uint8 data[24];
    for (int i = 0; i < 24; i++) data[i] = static_cast<Uint8>(0xC0 + i);
    EXPECT_EQ(Senvora_writeUserData(h, 1000, 24, data), 0u);
    Uint8 back[24] = {};
    EXPECT_EQ(Senvora_readUserData(h, 1000, 24, back), 0u);
    EXPECT_EQ(std::memcmp(back, data, 24), 0);
    // Reads the board's storage directly: an offset mistake shared by the library's write and read
    // would still pass the round trip above.
    uint8_t inBoard[24] = {};
    senvora_emu_board_userdata_read(board, 1000, inBoard, 24);
    EXPECT_EQ(std::memcmp(inBoard, data, 24), 0);

    std::vector<senvora_emu_request> log = requests(board);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bmRequestType, 0x40);
    EXPECT_EQ(log[0].bRequest, 0xF8);
    EXPECT_EQ(log[1].bmRequestType, 0xC0);
    EXPECT_EQ(log[1].bRequest, 0xF7);
    for (const senvora_emu_request& r : log) {
        // The address is offset by 0x1C00, giving 0x1FE8 here, and the length sits in the high
        // byte of the index, 0x1800 for 24.
        EXPECT_EQ(r.wValue, 0x1C00 + 1000);
        EXPECT_EQ(r.wIndex, 24 * 256);
        EXPECT_EQ(r.wLength, 24);
    }
}

// The end of the range may reach 1024 but not pass it: 1020 + 5 = 1025 is refused. The first row
// breaks both rules, since 40 is also longer than the refused 33, and shows that the address error
// wins.
TEST_F(Transport, UserDataBoundsSendNothing) {
    open();
    Uint8 buf[64] = {};
    struct Case {
        Uint16 addr;
        Uint8 len;
        Uint32 expect;
    } cases[] = {{1000, 40, USB_USERDATA_ADDR_ERROR}, {0, 33, USB_USERDATA_LEN_ERROR},
                 {1020, 5, USB_USERDATA_ADDR_ERROR}};
    for (const Case& k : cases) {
        EXPECT_EQ(Senvora_readUserData(h, k.addr, k.len, buf), k.expect);
        EXPECT_EQ(Senvora_writeUserData(h, k.addr, k.len, buf), k.expect);
    }
    EXPECT_EQ(senvora_emu_board_log_count(board), 0u);
}

TEST_F(Transport, UserDataWriteFailureIsReported) {
    open();
    Uint8 buf[4] = {1, 2, 3, 4};
    // Only the first write stalls; the second shows that the failure does not stick.
    senvora_emu_board_stall_control(board, 1, 0xF8);
    EXPECT_EQ(Senvora_writeUserData(h, 0, 4, buf), (Uint32)USB_CAMERA_VR_COMMAND_ERROR);
    EXPECT_EQ(Senvora_writeUserData(h, 0, 4, buf), 0u);
}

// The serial occupies user data bytes 1008 to 1023, a read that ends exactly at the 1024 limit.
TEST_F(Transport, SerialReadMatchesTheScan) {
    board = add("usb3", [](senvora_emu_board_config& c) {
        for (int i = 0; i < 16; i++) c.serial[i] = static_cast<uint8_t>('A' + i);
    });
    SenvoraIndexinfo list[2];
    ASSERT_EQ(Senvora_scan(list), 1u);
    SenvoraCfg cfg = default_cfg();
    ASSERT_EQ(Senvora_open(h, &cfg, list[0].u8UsbIndex), 0u);
    Uint8 sn[16] = {};
    EXPECT_EQ(Senvora_readUserData(h, 1008, 16, sn), 0u);
    EXPECT_EQ(std::memcmp(sn, list[0].u8SerialNum, 16), 0);
    // Rules out a match between two buffers that were both left empty.
    EXPECT_EQ(sn[0], 'A');
}
