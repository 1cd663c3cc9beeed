// The C++ layer <senvora/senvora.hpp> on emulated boards: opening and moving
// cameras, the error category and exceptions, range-for over frames, frame
// ownership (slot and bytes), timeouts, trigger mode and registers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <senvora/senvora.hpp>

#include "core_emu.h"
#include "layout_table.h"

namespace {

using namespace std::chrono_literals;

constexpr Uint32 kW = 64, kH = 48;

class Hpp : public core_emu::Bus {
protected:
    senvora_emu_board* board = nullptr;

    void SetUp() override {
        core_emu::Bus::SetUp();
        board = add("usb2", [](senvora_emu_board_config& c) { std::memcpy(c.serial, "SV-HPP-0001\0\0\0\0", 16); });
        senvora_emu_board_set_format(board, kW, kH, 1, FORMAT_MODE_RAW);
    }
    static senvora::config small() { return senvora::config{}.size(kW, kH); }

    // Whether f holds exactly the pattern frame whose number it carries.
    bool intact(const senvora::frame& f) {
        if (f.size() < 4) return false;
        const uint64_t n = (uint64_t(f.data()[0]) << 24) | (f.data()[1] << 16) | (f.data()[2] << 8) | f.data()[3];
        std::vector<uint8_t> want(senvora_emu_board_expected_frame(board, n, nullptr, 0));
        senvora_emu_board_expected_frame(board, n, want.data(), want.size());
        return want.size() == f.size() && std::memcmp(want.data(), f.data(), f.size()) == 0;
    }
};

TEST_F(Hpp, ListOpenAndMove) {
    const std::vector<senvora::board_info> boards = senvora::list_boards();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].serial, "SV-HPP-0001");

    senvora::camera a(boards[0].index, small());
    EXPECT_TRUE(a.is_open());
    EXPECT_EQ(a.configuration().usbType, 2);
    senvora::camera b(std::move(a));
    EXPECT_FALSE(a.is_open());
    ASSERT_TRUE(b.is_open());
    EXPECT_TRUE(intact(b.next()));
    a = std::move(b);
    EXPECT_TRUE(intact(a.next()));
    a.close();
    EXPECT_FALSE(a.is_open());
    senvora::frame f;
    EXPECT_EQ(a.next_frame(f), USB_CAMERA_USB_CREATE_ERROR);
}

TEST_F(Hpp, ErrorsNameTheirStatus) {
    struct Case {
        senvora::status status;
        const char* name;
    } cases[] = {{USB_CAMERA_DATA_LEN_ERROR, "USB_CAMERA_DATA_LEN_ERROR"},
                 {USB_CAMERA_DEVICE_BUSY_ERROR, "USB_CAMERA_DEVICE_BUSY_ERROR"},
                 {USB_CAMERA_DEVICE_GONE_ERROR, "USB_CAMERA_DEVICE_GONE_ERROR"},
                 {0x1234, "UNKNOWN_STATUS"}};
    for (const Case& c : cases) {
        const std::error_code e = senvora::make_error_code(c.status);
        EXPECT_STREQ(e.category().name(), "senvora");
        EXPECT_EQ(e.message(), c.name);
    }
    // Kinds the caller tells apart get their own exception types.
    EXPECT_THROW(senvora::check(USB_CAMERA_DEVICE_BUSY_ERROR, "open"), senvora::busy_error);
    EXPECT_THROW(senvora::check(USB_CAMERA_DEVICE_GONE_ERROR, "capture"), senvora::disconnected_error);

    // No board 3: the non-throwing form returns the status, the constructor throws.
    senvora::camera cam;
    EXPECT_EQ(cam.open(3, small()), USB_CAMERA_NOT_FOUND_DEVICE_ERROR);
    EXPECT_FALSE(cam.is_open());
    try {
        senvora::camera missing(3, small());
        FAIL() << "opened a board that is not there";
    } catch (const senvora::no_board_error& e) {
        EXPECT_EQ(e.value(), USB_CAMERA_NOT_FOUND_DEVICE_ERROR);
        EXPECT_EQ(std::string(e.what()), "open board: USB_CAMERA_NOT_FOUND_DEVICE_ERROR");
        EXPECT_TRUE(dynamic_cast<const std::system_error*>(&e));
    }
    // A configuration out of range.
    EXPECT_EQ(cam.open(0, senvora::config{}.size(0, 0)), USB_CAMERA_SIZE_EXCEED_ERROR);
}

TEST_F(Hpp, RangeForDeliversIntactFramesInOrder) {
    senvora::camera cam(0, small());
    const uint64_t before = uint64_t(std::time(nullptr)) * 1000000000ull;
    std::vector<uint64_t> counters;
    for (senvora::frame& f : cam.frames(10)) {
        EXPECT_TRUE(f.held());
        EXPECT_TRUE(intact(f));
        EXPECT_EQ(f.width(), kW);
        EXPECT_EQ(f.format(), FORMAT_MODE_RAW);
        EXPECT_GE(f.timestamp_ns() + 2000000000ull, before);
        counters.push_back(f.counter());
    }
    EXPECT_EQ(counters, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// frame_layout gives the shared table's layouts; a doubled-format frame's
// rows hold the two pictures side by side (the emulated board's right
// picture runs its gradient the other way), a cut frame is no image.
TEST_F(Hpp, FrameLayoutAndRows) {
    const std::vector<LayoutCase> cases = layout_cases();
    ASSERT_GE(cases.size(), 10u);
    for (const LayoutCase& c : cases) {
        const SenvoraFrameLayout l = senvora::frame_layout(layout_cfg(c));
        EXPECT_EQ(std::vector<Uint32>({l.u32Width, l.u32Height, l.u32PixelBytes, l.u32SampleBytes,
                                       l.u32SamplesPerPixel, l.u32Stride, l.u32Pictures, l.u32Planes, l.u32Length}),
                  std::vector<Uint32>({c.want.u32Width, c.want.u32Height, c.want.u32PixelBytes, c.want.u32SampleBytes,
                                       c.want.u32SamplesPerPixel, c.want.u32Stride, c.want.u32Pictures,
                                       c.want.u32Planes, c.want.u32Length}))
            << c.line;
    }
    senvora_emu_board_set_format(board, kW, kH, 1, FORMAT_MODE_MON_D);
    senvora::camera cam(0, small().format(FORMAT_MODE_MON_D));
    const senvora::frame f = cam.next();
    ASSERT_TRUE(f.is_image());
    EXPECT_EQ(f.layout().u32Width, 2 * kW);
    const Uint8* row = f.row(kH - 2);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(f.row(kH), nullptr);
    EXPECT_LT(row[0], row[kW - 1]);       // left picture rises
    EXPECT_GT(row[kW], row[2 * kW - 1]);  // right picture falls
    cam.close();

    senvora::camera cut(0, small().format(FORMAT_MODE_MON_D));
    senvora_emu_board_set_format(board, kW, kH, 1, FORMAT_MODE_MON);  // the board sends half a frame
    Senvora_enableForceRead(cut.handle());
    senvora::frame half;
    ASSERT_EQ(cut.next_frame(half, 2s), USB_CAMERA_NO_ERROR);
    EXPECT_EQ(half.size(), size_t(kW) * kH);
    EXPECT_FALSE(half.is_image());
    EXPECT_EQ(half.row(0), nullptr);
}

TEST_F(Hpp, FramesKeepTheirBytesAfterReleaseReconfigurationAndClose) {
    senvora::camera cam(0, small());
    std::vector<senvora::frame> kept;
    // Far more frames than the queue's six slots, each held past its release.
    for (senvora::frame& f : cam.frames(30)) kept.push_back(std::move(f));
    // Each slot went back when the next frame was fetched; the last frame
    // holds its slot until the camera moves on.
    for (size_t i = 0; i + 1 < kept.size(); ++i) EXPECT_FALSE(kept[i].held());
    EXPECT_TRUE(kept.back().held());
    ASSERT_EQ(cam.configure(senvora::config{}.size(32, 24)), senvora::ok);
    EXPECT_FALSE(kept.back().held());
    cam.close();
    int n = 0;
    for (const senvora::frame& f : kept) EXPECT_TRUE(intact(f)) << "frame " << n++;
    // A frame outliving its camera releases nothing it no longer owns.
    kept.clear();
}

TEST_F(Hpp, TimeoutsThrowOrReturnTheStatus) {
    // The sensor sends another geometry than configured: no frame is whole.
    senvora::camera cam(0, senvora::config{}.size(32, 24));
    senvora::frame f;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cam.next_frame(f, 300ms), USB_CAMERA_USB_TIMEOUT_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    EXPECT_FALSE(f);
    EXPECT_THROW(cam.next(200ms), senvora::timeout_error);
}

TEST_F(Hpp, TriggerModeAndRegisters) {
    senvora::camera cam(0, small());
    cam.set_register(0x3012, 0x0100);
    uint32_t v = 0;
    ASSERT_EQ(senvora_emu_board_sensor_read(board, 0x36, 0x3012, &v), 0);
    EXPECT_EQ(v, 0x0100u);
    EXPECT_EQ(cam.read_register(0x3012), 0x0100u);

    ASSERT_EQ(cam.set_trigger_mode(true), senvora::ok);
    senvora::frame f;
    EXPECT_EQ(cam.next_frame(f, 200ms), USB_CAMERA_USB_TIMEOUT_ERROR);
    ASSERT_EQ(cam.trigger(), senvora::ok);
    ASSERT_EQ(cam.next_frame(f, 2000ms), senvora::ok);
    EXPECT_TRUE(intact(f));
    ASSERT_EQ(cam.set_trigger_mode(false), senvora::ok);
    EXPECT_TRUE(intact(cam.next()));
    SenvoraStreamStats s = cam.stats();
    EXPECT_EQ(s.u32Size, sizeof s);
}

}  // namespace

// Cameras open on a USB context each by default, or on the shared default
// one when asked: two boards read on two threads both deliver either way.
TEST_F(Hpp, TwoCamerasOnTwoThreadsWithOwnOrSharedContexts) {
    senvora_emu_board* second = add("usb3");
    senvora_emu_board_set_format(second, kW, kH, 1, FORMAT_MODE_RAW);
    for (bool share : {false, true}) {
        SCOPED_TRACE(share ? "shared context" : "a context each");
        senvora::camera a(0, small().share_usb_context(share)), b(1, small().share_usb_context(share));
        int got[2] = {0, 0};
        std::thread t([&] {
            for (senvora::frame& f : b.frames(20)) got[1] += f.size() == kW * kH;
        });
        for (senvora::frame& f : a.frames(20)) got[0] += intact(f);
        t.join();
        EXPECT_EQ(got[0], 20);
        EXPECT_EQ(got[1], 20);
    }
}
