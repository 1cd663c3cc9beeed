// Finding boards on an emulated bus: the serial-reading scan and the vendor-id scan.
#include "core_emu.h"

using namespace core_emu;

namespace {

class Discovery : public Bus {};

// The sixteen serial bytes count up from the seed, so the seeds 0x10, 0x40 and 0x80 give serials
// with no byte in common.
std::function<void(senvora_emu_board_config&)> serial(uint8_t seed) {
    return [seed](senvora_emu_board_config& c) {
        for (int i = 0; i < 16; i++) c.serial[i] = static_cast<uint8_t>(seed + i);
    };
}

}  // namespace

TEST_F(Discovery, NoBoardsLeavesTheArrayAlone) {
    ASSERT_EQ(senvora_emu_add_device(emu, 0x1111, 0x2222, 480), 0);
    SenvoraIndexinfo list[4];
    // The 0xEE fill shows which entries a scan has written.
    std::memset(list, 0xEE, sizeof(list));
    EXPECT_EQ(Senvora_scan(list), 0u);
    for (const SenvoraIndexinfo& e : list) {
        EXPECT_EQ(e.u8UsbIndex, 0xEE);
        EXPECT_EQ(e.u8SerialNum[0], 0xEE);
    }
    EXPECT_EQ(Senvora_scan(nullptr), 0u);
}

TEST_F(Discovery, BoardsInListOrderWithSerialsAndAnUnopenableOne) {
    senvora_emu_board* locked = add("usb2", serial(0x10));
    ASSERT_EQ(senvora_emu_add_device(emu, 0x1111, 0x2222, 480), 0);  // not a board
    senvora_emu_board* b1 = add("usb3", serial(0x40));
    senvora_emu_board* b2 = add("usb2b", serial(0x80));
    // The refused board still counts and takes index 0, so the boards behind it keep the indexes
    // that an open expects.
    ASSERT_EQ(senvora_emu_board_set_access(locked, 0), 0);

    SenvoraIndexinfo list[5];
    std::memset(list, 0xEE, sizeof(list));
    ASSERT_EQ(Senvora_scan(list), 3u);
    for (int k = 0; k < 3; k++) EXPECT_EQ(list[k].u8UsbIndex, k);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(list[0].u8SerialNum[i], 0xEE) << "unopenable board: serial bytes unchanged";
        EXPECT_EQ(list[1].u8SerialNum[i], 0x40 + i);
        EXPECT_EQ(list[2].u8SerialNum[i], 0x80 + i);
    }
    EXPECT_EQ(list[3].u8UsbIndex, 0xEE);
    // The refused open ends before any request reaches the board.
    EXPECT_EQ(senvora_emu_board_log_count(locked), 0u);

    // The serial read on the wire: one user-data request per board, nothing else.
    for (senvora_emu_board* b : {b1, b2}) {
        std::vector<senvora_emu_request> log = requests(b);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].bmRequestType, 0xC0);
        EXPECT_EQ(log[0].bRequest, 0xF7);
        EXPECT_EQ(log[0].wValue, 0x1FF0);
        // The high byte of wIndex repeats the length, 16 * 256 = 0x1000, and wValue is 0x1C00 plus
        // the user-data offset 1008, which is 0x1FF0.
        EXPECT_EQ(log[0].wIndex, 0x1000);
        EXPECT_EQ(log[0].wLength, 16);
    }

    // Entry k is what the indexed open selects with index k.
    for (int k = 1; k < 3; k++) {
        // Index 0 is left out because that board cannot be opened.
        SenvoraHandle h = nullptr;
        SenvoraCfg cfg = default_cfg();
        ASSERT_EQ(Senvora_open(h, &cfg, k), 0u);
        Uint8 sn[16] = {};
        EXPECT_EQ(Senvora_readUserData(h, 1008, 16, sn), 0u);
        EXPECT_EQ(std::memcmp(sn, list[k].u8SerialNum, 16), 0) << k;
        Senvora_close(h);
    }
}

TEST_F(Discovery, NullArrayOnlyCounts) {
    senvora_emu_board* a = add("usb2");
    senvora_emu_board* b = add("usb3m");
    // Without an array there is nowhere to put serials, and the empty logs below show that the
    // boards were asked nothing.
    EXPECT_EQ(Senvora_scan(nullptr), 2u);
    EXPECT_EQ(senvora_emu_board_log_count(a), 0u);
    EXPECT_EQ(senvora_emu_board_log_count(b), 0u);
}

TEST_F(Discovery, VendorScanStoresOneBasedListPositions) {
    const uint16_t vid = 0x1111;
    // positions 0, 2, 5 of the list are the vendor's; a board of the table in between
    ASSERT_EQ(senvora_emu_add_device(emu, vid, 0x0001, 480), 0);
    add("usb2");
    ASSERT_EQ(senvora_emu_add_device(emu, vid, 0x0002, 5000), 0);
    ASSERT_EQ(senvora_emu_add_device(emu, 0x2222, 0x0001, 480), 0);
    ASSERT_EQ(senvora_emu_add_device(emu, 0x2222, 0x0002, 480), 0);
    ASSERT_EQ(senvora_emu_add_device(emu, vid, 0x0003, 480), 0);
    Uint32 pos[8];
    std::fill(std::begin(pos), std::end(pos), 0xDEAD);
    // List positions 0, 2 and 5 come back as 1, 3 and 6, and the entry after the last match keeps
    // its fill value.
    ASSERT_EQ(Senvora_scan_old(pos, vid), 3u);
    EXPECT_EQ(pos[0], 1u);
    EXPECT_EQ(pos[1], 3u);
    EXPECT_EQ(pos[2], 6u);
    EXPECT_EQ(pos[3], 0xDEADu);
    EXPECT_EQ(Senvora_scan_old(pos, 0x7777), 0u);
    // The serial scan is not shifted by foreign devices.
    SenvoraIndexinfo list[2];
    ASSERT_EQ(Senvora_scan(list), 1u);
    // The board is second in the device list, yet its index is 0, because this index counts boards
    // and not devices.
    EXPECT_EQ(list[0].u8UsbIndex, 0);
}
