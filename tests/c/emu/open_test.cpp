// Opening, configuring and closing cameras on emulated boards, through the C interface.
#include <chrono>

#include "core_emu.h"

using namespace core_emu;

namespace {

// A handle that is always closed, as the C interface requires after any open.
struct Cam {
    SenvoraHandle h = nullptr;
    // Cam objects are locals of a test, so they close at the end of its body, while the fixture's
    // bus still exists.
    ~Cam() { close(); }
    void close() {
        // A test may call close() itself. The handle is null afterwards, so the destructor does
        // not close it a second time.
        if (h) {
            EXPECT_EQ(Senvora_close(h), 0u);
        }
        h = nullptr;
    }
};

// Whether the handle holds a device: vendor request 0x80 goes through.
Uint32 probe(SenvoraHandle h) {
    Uint8 fw[2] = {};
    Uint32 n = 0;
    // Only the status matters; the two bytes read are dropped. A probe that goes through adds
    // exactly one request to the board's log, which lets a test tell which board a handle is on.
    return Senvora_VRCMD(h, 0x80, 0x80, 0, 0, 2, fw, &n);
}

// Matches a one-byte write with the register number in the high byte of wIndex: register 3 gives 3
// * 256 = 0x0300. The length is tested before data[0] is looked at.
bool is_cpld_write(const senvora_emu_request& r, uint8_t reg, uint8_t val) {
    return r.bRequest == 0xD7 && r.wValue == 0x4600 && r.wIndex == reg * 256 && r.actual == 1 &&
           r.data[0] == val;
}

class Open : public Bus {};

}  // namespace

TEST_F(Open, AutoopenWithoutBoardStillHandsOutAHandle) {
    // The bus is not empty: it holds a device that is not accepted as a board, so the open has to
    // pass over it.
    ASSERT_EQ(senvora_emu_add_device(emu, 0x1111, 0x2222, 480), 0);
    Cam cam;
    SenvoraCfg cfg = default_cfg();
    EXPECT_EQ(Senvora_autoopen(cam.h, &cfg), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    // The handle must exist even after a failed open. The calls below use it and must report the
    // missing device as a status.
    ASSERT_NE(cam.h, nullptr);
    Uint8 dev = 0, inf = 0;
    EXPECT_EQ(Senvora_getUsbType(cam.h, &dev, &inf), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(probe(cam.h), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
}

TEST_F(Open, IndexBeyondTheBoards) {
    senvora_emu_board* b = add("usb2");
    Cam cam;
    SenvoraCfg cfg = default_cfg();
    EXPECT_EQ(Senvora_open(cam.h, &cfg, 1), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    EXPECT_EQ(probe(cam.h), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    // An index past the end must not touch the boards that are there, so the log stays empty.
    EXPECT_EQ(senvora_emu_board_log_count(b), 0u);
}

TEST_F(Open, AutoopenTriesEveryBoardAndKeepsNoRefusedOneOpen) {
    senvora_emu_board* a = add("usb2");
    senvora_emu_board* b = add("usb2b");
    Cam cam;
    SenvoraCfg cfg = default_cfg();
    cfg.u32Width = 0;
    EXPECT_EQ(Senvora_autoopen(cam.h, &cfg), (Uint32)USB_CAMERA_SIZE_EXCEED_ERROR);
    // Three 0xB0 requests are the trace of one open attempt, as each open synchronises the clock
    // three times. Seeing them on both boards shows that the first refusal did not end the search.
    EXPECT_EQ(requests(a, 0xB0).size(), 3u) << "first board tried";
    EXPECT_EQ(requests(b, 0xB0).size(), 3u) << "second board tried";
    // Unlike the indexed open, the automatic one leaves no device in the handle when every board
    // refuses.
    EXPECT_EQ(probe(cam.h), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
    Uint8 dev = 0, inf = 0;
    EXPECT_EQ(Senvora_getUsbType(cam.h, &dev, &inf), (Uint32)USB_CAMERA_USB_CREATE_ERROR);
}

TEST_F(Open, AutoopenMovesOnToABoardThatTakesTheConfiguration) {
    // Added first on purpose: the automatic open has to meet the refusing board before the one
    // that fits.
    senvora_emu_board* old = add("usb2b");  // firmware 2.10: no 32-bit registers
    senvora_emu_board* good = add("usb2");  // firmware 3.20
    Cam cam;
    SenvoraCfg cfg = default_cfg(I2C_MODE_16_32);
    ASSERT_EQ(Senvora_autoopen(cam.h, &cfg), 0u);
    // Counted after the open, because the open itself sends requests. From here on only the probe
    // can raise a count, and it must do so on the good board alone.
    size_t oldCount = senvora_emu_board_log_count(old);
    size_t goodCount = senvora_emu_board_log_count(good);
    EXPECT_EQ(probe(cam.h), 0u);
    EXPECT_EQ(senvora_emu_board_log_count(old), oldCount);
    EXPECT_EQ(senvora_emu_board_log_count(good), goodCount + 1);
}

TEST_F(Open, DeviceUsbTypeFromProductAndLink) {
    // The usbType, dev and inf columns vary with product and link. A usb3 board on a 480 link
    // keeps dev 3 but gets inf 2, and usbType becomes 4 instead of 3.
    struct Case {
        const char* preset;
        uint32_t speed;
        uint16_t vid;  // 0: the preset's, opened by index; else opened by this vendor id
        Uint8 usbType, dev, inf;
    } cases[] = {
        {"usb2", 480, 0, 2, 2, 2},     {"usb2b", 480, 0, 2, 2, 2},
        {"usb3", 5000, 0, 3, 3, 3},    {"usb3", 480, 0, 4, 3, 2},
        {"usb3m", 5000, 0, 3, 3, 3},   {"usb3m", 480, 0, 4, 3, 2},
        {"usb3", 5000, 0x1234, 3, 3, 3},  // only the product id counts, not the vendor id
    };
    for (const Case& k : cases)
        add(k.preset, [&](senvora_emu_board_config& c) {
            c.speed = k.speed;
            if (k.vid) c.vid = k.vid;
        });
    // Counts only the cases opened by index, since the conditional below evaluates index++ in that
    // branch alone. The case with a vendor id must stay last in the table, or the later indexes
    // would no longer match their boards.
    Uint32 index = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.preset) + " @" + std::to_string(k.speed));
        Cam cam;
        SenvoraCfg cfg = default_cfg();
        cfg.u16Vid = k.vid;
        // No case expects 99, so a match below proves that the open wrote the type back into the
        // caller's configuration.
        cfg.usbType = 99;
        ASSERT_EQ(k.vid ? Senvora_autoopen(cam.h, &cfg) : Senvora_open(cam.h, &cfg, index++), 0u);
        EXPECT_EQ(cfg.usbType, k.usbType);
        EXPECT_EQ(cfg.u16Vid, k.vid ? k.vid : preset(k.preset).vid);
        Uint8 dev = 0, inf = 0;
        EXPECT_EQ(Senvora_getUsbType(cam.h, &dev, &inf), 0u);
        EXPECT_EQ(dev, k.dev);
        EXPECT_EQ(inf, k.inf);
    }
}

TEST_F(Open, VendorIdOpensAnyProductOfThatVendor) {
    add("usb2");  // accepted by the table, but not of the asked vendor
    add("usb2", [](senvora_emu_board_config& c) {
        c.vid = 0x1234;
        c.pid = 0x9999;
    });
    Cam cam;
    SenvoraCfg cfg = default_cfg();
    cfg.u16Vid = 0x1234;
    ASSERT_EQ(Senvora_autoopen(cam.h, &cfg), 0u);
    // Type 1 is what a board gets when it was found by vendor id and its product id is not a known
    // one. The same vendor id with a usb3 product gives 3 in the test above.
    EXPECT_EQ(cfg.usbType, 1);
    EXPECT_EQ(cfg.u16Vid, 0x1234);
    SenvoraCfg got{};
    EXPECT_EQ(Senvora_getSensorCfg(cam.h, &got), 0u);
    EXPECT_EQ(got.u16Vid, 0x1234);
    EXPECT_EQ(got.usbType, 1);
    Uint8 dev = 0, inf = 0;
    EXPECT_EQ(Senvora_getUsbType(cam.h, &dev, &inf), 0u);
    EXPECT_EQ(dev, 1);
}

TEST_F(Open, GetSensorCfgReportsTheOpenedConfiguration) {
    add("usb3");
    Cam cam;
    SenvoraCfg cfg = default_cfg(I2C_MODE_16_8);
    cfg.u32Width = 1280;
    cfg.u32Height = 720;
    cfg.u8PixelBytes = 2;
    cfg.u8PixelBits = 12;
    cfg.u32I2cAddr = 0x10;
    cfg.emImageFmtMode = FORMAT_MODE_YUV;
    cfg.u32TransLvl = 64;
    ASSERT_EQ(Senvora_open(cam.h, &cfg, 0), 0u);
    SenvoraCfg got;
    std::memset(&got, 0, sizeof(got));
    // Markers for two fields that Senvora_getSensorCfg must leave as the caller set them. All
    // other fields start at zero, so the values checked below come from the call.
    got.u32CameraType = 555;
    got.u32Size = 777;
    EXPECT_EQ(Senvora_getSensorCfg(cam.h, &got), 0u);
    EXPECT_EQ(got.u32CameraType, 555u);
    EXPECT_EQ(got.u32Size, 777u);
    EXPECT_EQ(got.u32Width, 1280u);
    EXPECT_EQ(got.u32Height, 720u);
    EXPECT_EQ(got.u8PixelBytes, 2);
    EXPECT_EQ(got.u8PixelBits, 12);
    EXPECT_EQ(got.u32I2cAddr, 0x10u);
    EXPECT_EQ(got.emI2cMode, I2C_MODE_16_8);
    EXPECT_EQ(got.emImageFmtMode, FORMAT_MODE_YUV);
    EXPECT_EQ(got.u32TransLvl, 64u);
    EXPECT_EQ(got.u16Vid, preset("usb3").vid);
    EXPECT_EQ(got.usbType, 3);
}

TEST_F(Open, FirmwareGatesThirtyTwoBitRegisters) {
    // The rule is not simply "3.20 or later": 3.19 is too old, 3.20 is accepted, and 4.0 is
    // refused again.
    struct Case {
        uint8_t major, minor;
        Uint32 expect;
    } cases[] = {{3, 19, USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR}, {3, 20, 0},
                 {4, 0, USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR}};
    for (const Case& k : cases) {
        add("usb2", [&](senvora_emu_board_config& c) {
            c.fw_major = k.major;
            c.fw_minor = k.minor;
        });
    }
    // Boards were added in table order, so i is both the bus index and the row of cases. The bound
    // must follow the table's length.
    for (Uint32 i = 0; i < 3; i++) {
        Cam cam;
        SenvoraCfg cfg = default_cfg(I2C_MODE_16_32);
        EXPECT_EQ(Senvora_open(cam.h, &cfg, i), cases[i].expect)
            << (int)cases[i].major << "." << (int)cases[i].minor;
        EXPECT_EQ(probe(cam.h), 0u) << "the indexed open keeps a refusing board open";
    }
}

TEST_F(Open, IndexedOpenKeepsARefusingBoardForClose) {
    senvora_emu_board* b = add("usb2");
    Cam cam;
    SenvoraCfg cfg = default_cfg();
    // 65536 is the first width that does not fit in 16 bits; other tests cover the refusal of
    // width 0.
    cfg.u32Width = 65536;
    EXPECT_EQ(Senvora_open(cam.h, &cfg, 0), (Uint32)USB_CAMERA_SIZE_EXCEED_ERROR);
    EXPECT_EQ(probe(cam.h), 0u);
    SenvoraCfg got{};
    Senvora_getSensorCfg(cam.h, &got);
    EXPECT_EQ(got.u32Width, 0u) << "a refused configuration is not stored";
    // Clears away the requests of the open and the probe, so that the log read below holds what
    // the close sent.
    senvora_emu_board_log_clear(b);
    // Closed by hand, because the log has to be read after the close and within the test.
    cam.close();
    std::vector<senvora_emu_request> log = requests(b);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(is_cpld_write(log.back(), 1, 0x0F)) << "close writes 0x0F to CPLD register 1";
}

TEST_F(Open, OpenSynchronisesTheBoardClockThreeTimes) {
    senvora_emu_board* b = add("usb2");
    Cam cam;
    SenvoraCfg cfg = default_cfg();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Senvora_autoopen(cam.h, &cfg), 0u);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    // Only a lower bound, so a slow machine cannot fail the test.
    EXPECT_GE(ms, 200);
    std::vector<uint8_t> order;
    for (const senvora_emu_request& r : requests(b))
        if (r.bRequest == 0xB0 || r.bRequest == 0xB1) order.push_back(r.bRequest);
    // Other requests are filtered out above, so this checks the alternation only: each 0xB0 read
    // is followed by its 0xB1 write, three times over.
    EXPECT_EQ(order, (std::vector<uint8_t>{0xB0, 0xB1, 0xB0, 0xB1, 0xB0, 0xB1}));
    for (const senvora_emu_request& r : requests(b, 0xB0)) {
        // In USB terms 0xC0 is a vendor request from device to host and 0x40, below, one from host
        // to device.
        EXPECT_EQ(r.bmRequestType, 0xC0);
        EXPECT_EQ(r.wLength, 24);
    }
    for (const senvora_emu_request& r : requests(b, 0xB1)) {
        EXPECT_EQ(r.bmRequestType, 0x40);
        EXPECT_EQ(r.wLength, 16);
    }
    senvora_emu_clock clk{};
    senvora_emu_board_clock(b, &clk);
    EXPECT_EQ(clk.synced, 1u);
    EXPECT_EQ(clk.sync_count, 3u);
}

TEST_F(Open, FailedOpensOnOtherHandlesLeaveAnOpenCameraWorking) {
    add("usb2");
    add("usb2b");
    Cam a;
    SenvoraCfg cfg = default_cfg();
    ASSERT_EQ(Senvora_open(a.h, &cfg, 0), 0u);

    struct Failing {
        const char* what;
        bool indexed;
        Uint32 index;
        Uint16 vid;
        Uint32 width;
        Uint32 expect;
    } cases[] = {
        {"no board of the vendor", false, 0, 0x7777, 640, USB_CAMERA_USB_CREATE_ERROR},
        {"index beyond", true, 5, 0, 640, USB_CAMERA_USB_CREATE_ERROR},
        // Board 0 is camera a's: the automatic open passes over it.
        {"configuration refused (automatic)", false, 0, 0, 0, USB_CAMERA_SIZE_EXCEED_ERROR},
        {"configuration refused (indexed)", true, 1, 0, 0, USB_CAMERA_SIZE_EXCEED_ERROR},
        {"board in use (indexed)", true, 0, 0, 640, USB_CAMERA_DEVICE_BUSY_ERROR},
    };
    // Camera a stays open on board 0 throughout, and each round makes one failing open on a new
    // handle beside it.
    for (const Failing& k : cases) {
        Cam b;
        SenvoraCfg c = default_cfg();
        c.u16Vid = k.vid;
        c.u32Width = k.width;
        Uint32 r = k.indexed ? Senvora_open(b.h, &c, k.index) : Senvora_autoopen(b.h, &c);
        EXPECT_EQ(r, k.expect) << k.what;
        // Closed before camera a is checked, so the round covers the close of a failed handle as
        // well as its open.
        b.close();
        SenvoraIndexinfo list[4];
        // The results of both scans are ignored. They run here because listing the bus must not
        // disturb an open camera either.
        Senvora_scan(list);
        Uint32 pos[4];
        Senvora_scan_old(pos, 0x7777);
        // Reset in each round, so a read that delivers nothing cannot pass on the value of the
        // round before.
        Uint32 v = 0;
        EXPECT_EQ(Senvora_writeSensorReg(a.h, 0x3012, 0x1234), 0u) << "after: " << k.what;
        EXPECT_EQ(Senvora_readSensorReg(a.h, 0x3012, &v), 0u) << "after: " << k.what;
        EXPECT_EQ(v, 0x1234u);
    }
}

TEST_F(Open, SetCamCfgReconfiguresInPlace) {
    senvora_emu_board* b = add("usb2");
    Cam cam;
    SenvoraCfg cfg = default_cfg();
    ASSERT_EQ(Senvora_autoopen(cam.h, &cfg), 0u);
    // Drops the requests of the open, so that log.front() is the first one Senvora_setCamCfg
    // sends.
    senvora_emu_board_log_clear(b);

    SenvoraCfg next = default_cfg();
    next.u32Width = 1280;
    next.u32Height = 720;
    next.u16Vid = 0;
    EXPECT_EQ(Senvora_setCamCfg(cam.h, &next), 0u);
    std::vector<senvora_emu_request> log = requests(b);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(is_cpld_write(log.front(), 3, 0x40)) << "stream control register parked first";
    SenvoraCfg got{};
    Senvora_getSensorCfg(cam.h, &got);
    EXPECT_EQ(got.u32Width, 1280u);
    EXPECT_EQ(got.u16Vid, 0) << "setCamCfg takes u16Vid as it comes";
    EXPECT_EQ(got.usbType, 2) << "the device type stays";

    SenvoraCfg bad = next;
    bad.u8PixelBytes = 3;
    EXPECT_EQ(Senvora_setCamCfg(cam.h, &bad), (Uint32)USB_CAMERA_SIZE_EXCEED_ERROR);
    Senvora_getSensorCfg(cam.h, &got);
    EXPECT_EQ(got.u8PixelBytes, 1) << "previous configuration kept";
    // No capture was begun, so no image may be waiting after either the accepted or the refused
    // change.
    EXPECT_EQ(Senvora_availableImage(cam.h), 0u);
}
