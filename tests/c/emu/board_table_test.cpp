// The board table and what the library tells of the boards on the bus:
// Senvora_boardType, Senvora_listBoards, Senvora_boardAccess.
#include <vector>

#include "core_emu.h"

using namespace core_emu;

namespace {

class Boards : public Bus {
protected:
    // Senvora_listBoards into full-size records; the count it returned in n.
    std::vector<SenvoraBoardInfo> list(Uint16 vid, Uint32 probe, Int32* n = nullptr) {
        std::vector<SenvoraBoardInfo> v(8);
        v[0].u32Size = sizeof(SenvoraBoardInfo);
        const Int32 got = Senvora_listBoards(vid, probe, v.data(), Uint32(v.size()));
        if (n) *n = got;
        v.resize(got < 0 ? 0 : size_t(got));
        return v;
    }
};

}  // namespace

TEST(BoardType, TheTableAndNothingElse) {
    struct Case {
        Uint16 vid, pid;
        SenvoraBoardType type;
    };
    const senvora_emu_board_config a = preset("usb2"), b = preset("usb2b"), c = preset("usb3");
    const Case cases[] = {
        {a.vid, a.pid, SENVORA_BOARD_USB2},
        {b.vid, b.pid, SENVORA_BOARD_USB2},
        {c.vid, c.pid, SENVORA_BOARD_USB3},
        {c.vid, 0x1234, SENVORA_BOARD_NOT_OURS},  // the chip's vendor, another product
        {a.pid, a.vid, SENVORA_BOARD_NOT_OURS},   // swapped
        {0, 0, SENVORA_BOARD_NOT_OURS},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Senvora_boardType(k.vid, k.pid), k.type) << std::hex << k.vid << ":" << k.pid;
}

// Each state a board can be in, in bus order, with the place lsusb shows;
// a device that is not one of ours is not listed, and probing leaves the
// boards as it found them.
TEST_F(Boards, ListsAcceptedBoardsWithTheirAccess) {
    senvora_emu_board* free2 = add("usb2");
    senvora_emu_add_device(emu, 0x1111, 0x2222, 480);
    senvora_emu_board* denied = add("usb3");
    senvora_emu_board_set_access(denied, 0);
    add("usb2b");
    SenvoraHandle holder = nullptr;
    SenvoraCfg cfg = default_cfg();
    ASSERT_EQ(Senvora_open(holder, &cfg, 2), 0u);  // the usb2b board, now busy

    Int32 n = 0;
    std::vector<SenvoraBoardInfo> v = list(0, 1, &n);
    ASSERT_EQ(n, 3);
    const SenvoraBoardAccess want[] = {SENVORA_BOARD_AVAILABLE, SENVORA_BOARD_NO_PERMISSION, SENVORA_BOARD_BUSY};
    const SenvoraBoardType types[] = {SENVORA_BOARD_USB2, SENVORA_BOARD_USB3, SENVORA_BOARD_USB2};
    for (Uint32 k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(v[k].u32Size, sizeof(SenvoraBoardInfo));
        EXPECT_EQ(v[k].u32Index, k);
        EXPECT_EQ(v[k].u8Access, want[k]);
        EXPECT_EQ(v[k].u8Type, types[k]);
        EXPECT_EQ(Senvora_boardAccess(0, k), want[k]);
    }
    uint8_t bus = 0, dev = 0;
    senvora_emu_board_address(free2, &bus, &dev);
    EXPECT_EQ(v[0].u8Bus, bus);
    EXPECT_EQ(v[0].u8Address, dev);
    EXPECT_EQ(v[0].u16Vid, preset("usb2").vid);
    EXPECT_EQ(v[0].u16Pid, preset("usb2").pid);

    // Without probing nothing is opened.
    for (const SenvoraBoardInfo& b : list(0, 0)) EXPECT_EQ(b.u8Access, SENVORA_BOARD_NOT_PROBED);
    // The holder still streams; the free board still opens.
    ASSERT_EQ(Senvora_beginCaptureImage(holder), 0u);
    const SenvoraOutData* f = nullptr;
    EXPECT_EQ(Senvora_getSingleFrame(holder, f, 2000), 0u);
    Senvora_close(holder);
    SenvoraHandle h = nullptr;
    EXPECT_EQ(Senvora_open(h, &cfg, 0), 0u);
    Senvora_close(h);
}

// A vendor filter takes any product of the vendor, as the open does; an
// index past the boards, or a board unplugged, is gone.
TEST_F(Boards, VendorFilterAndGoneBoards) {
    add("usb2");
    senvora_emu_board* usb3 = add("usb3");
    senvora_emu_add_device(emu, preset("usb3").vid, 0x1234, 5000);
    std::vector<SenvoraBoardInfo> v = list(preset("usb3").vid, 0);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].u8Type, SENVORA_BOARD_USB3);
    EXPECT_EQ(v[1].u16Pid, 0x1234);
    EXPECT_EQ(v[1].u8Type, SENVORA_BOARD_NOT_OURS);
    EXPECT_EQ(Senvora_boardAccess(0, 2), SENVORA_BOARD_GONE);
    EXPECT_EQ(Senvora_boardAccess(0, 1), SENVORA_BOARD_AVAILABLE);
    senvora_emu_board_unplug(usb3);
    EXPECT_EQ(Senvora_boardAccess(0, 1), SENVORA_BOARD_GONE);
    EXPECT_EQ(list(0, 1).size(), 1u);
}

// Records of the caller's size: a count beyond max, records of an older,
// shorter layout written whole-field and back to back, a size below 8 refused.
TEST_F(Boards, CallerSizedRecords) {
    add("usb2");
    add("usb3");
    add("usb2b");
    EXPECT_EQ(Senvora_listBoards(0, 0, nullptr, 0), 3);
    struct Short {  // u32Size, u32Index, ids
        Uint32 size, index;
        Uint16 vid, pid;
    } recs[3];
    std::memset(recs, 0xAB, sizeof recs);
    recs[0].size = sizeof(Short);
    EXPECT_EQ(Senvora_listBoards(0, 0, reinterpret_cast<SenvoraBoardInfo*>(recs), 2), 3);
    for (Uint32 k = 0; k < 2; k++) {
        EXPECT_EQ(recs[k].size, sizeof(Short));
        EXPECT_EQ(recs[k].index, k);
    }
    EXPECT_EQ(recs[1].pid, preset("usb3").pid);
    EXPECT_EQ(recs[2].index, 0xABABABABu);  // past max: untouched
    SenvoraBoardInfo small{};
    small.u32Size = 4;
    EXPECT_EQ(Senvora_listBoards(0, 0, &small, 1), -1);
}
