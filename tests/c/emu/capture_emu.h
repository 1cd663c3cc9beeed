// Shared fixture of the capture-pipeline tests on emulated boards: one bus
// per test, a board from a preset, an open camera, and helpers that pump
// capture and check delivered frames against the board's pattern.
#ifndef SENVORA_TESTS_CAPTURE_EMU_H
#define SENVORA_TESTS_CAPTURE_EMU_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "SenvoraLib.h"
#include "senvora_emu.h"

namespace capture_emu {

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

inline std::vector<senvora_emu_request> requests(senvora_emu_board* b, uint8_t code) {
    std::vector<senvora_emu_request> v;
    const size_t n = senvora_emu_board_log_count(b);
    for (size_t i = 0; i < n; i++) {
        senvora_emu_request r;
        if (senvora_emu_board_log_get(b, i, &r) == 0 && r.bRequest == code) v.push_back(r);
    }
    return v;
}

// Values written to CPLD register reg (request 0xD7 to device 0x46), in order.
inline std::vector<uint8_t> cpld_writes(senvora_emu_board* b, uint8_t reg) {
    std::vector<uint8_t> v;
    for (const senvora_emu_request& r : requests(b, 0xD7))
        if (r.wValue == 0x46 * 256 && r.wIndex == reg * 256 && r.actual >= 1) v.push_back(r.data[0]);
    return v;
}

// The frame number a pattern frame carries in its first 4 bytes.
inline uint32_t pattern_number(const SenvoraOutData* f) {
    const uint8_t* d = f->pu8ImageData;
    return (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
}

struct Geometry {
    uint32_t width = 640;
    uint32_t height = 480;
    uint32_t pixel_bytes = 1;
    format_mode format = FORMAT_MODE_RAW;
};

class Camera : public ::testing::Test {
protected:
    senvora_emu* emu = nullptr;
    senvora_emu_board* board = nullptr;
    SenvoraHandle cam = nullptr;
    SenvoraCfg cfg{};

    void SetUp() override {
        emu = senvora_emu_new();
        ASSERT_NE(emu, nullptr);
    }
    void TearDown() override {
        if (cam) Senvora_close(cam);
        cam = nullptr;
        senvora_emu_free(emu);
    }

    // Closes the camera (which stops capture) and starts over on a new,
    // empty bus with no board (for tests that loop over cases).
    void fresh_bus() {
        if (cam) Senvora_close(cam);
        cam = nullptr;
        board = nullptr;
        senvora_emu_free(emu);
        emu = senvora_emu_new();
        ASSERT_NE(emu, nullptr);
    }

    // Adds a board from a preset streaming geometry g (edit may change more)
    // and opens it with the same geometry.
    void open_board(const char* preset, const Geometry& g = {}, uint32_t transLvl = 0,
                    const std::function<void(senvora_emu_board_config&)>& edit = {}) {
        senvora_emu_board_config bc;
        ASSERT_EQ(senvora_emu_board_config_init(&bc, preset), 0) << preset;
        bc.width = g.width;
        bc.height = g.height;
        bc.pixel_bytes = g.pixel_bytes;
        bc.format = g.format;
        if (edit) edit(bc);
        board = senvora_emu_add_board(emu, &bc);
        ASSERT_NE(board, nullptr);
        cfg = SenvoraCfg{};
        cfg.u32CameraType = 5;
        cfg.u32Width = g.width;
        cfg.u32Height = g.height;
        cfg.u8PixelBytes = uint8_t(g.pixel_bytes);
        cfg.u8PixelBits = uint8_t(8 * g.pixel_bytes);
        cfg.u32I2cAddr = 0x36;
        cfg.emI2cMode = I2C_MODE_16_16;
        cfg.emImageFmtMode = g.format;
        cfg.u32TransLvl = transLvl;
        ASSERT_EQ(Senvora_open(cam, &cfg, 0), 0u);
    }

    // The pattern bytes of frame n at the board's current geometry.
    std::vector<uint8_t> expected(uint64_t n) {
        std::vector<uint8_t> v(senvora_emu_board_expected_frame(board, n, nullptr, 0));
        senvora_emu_board_expected_frame(board, n, v.data(), v.size());
        return v;
    }

    // Checks the oldest queued frame against the pattern and releases it.
    // Returns its frame number.
    uint32_t check_and_release() {
        const SenvoraOutData* f = nullptr;
        EXPECT_EQ(Senvora_readImage(cam, f), 0u);
        if (!f) return 0;
        const uint32_t n = pattern_number(f);
        const std::vector<uint8_t> want = expected(n);
        EXPECT_EQ(f->stImagePara.u32Size, want.size());
        EXPECT_EQ(f->stImagePara.u32Width, cfg.u32Width);
        EXPECT_EQ(f->stImagePara.emImageFmtMode, cfg.emImageFmtMode);
        EXPECT_EQ(f->stImagePara.u32CameraType, cfg.u32CameraType);
        EXPECT_TRUE(f->stImagePara.u32Size == want.size() &&
                    std::memcmp(f->pu8ImageData, want.data(), want.size()) == 0)
            << "frame " << n << " differs from the pattern";
        EXPECT_EQ(Senvora_del(cam), 0u);
        return n;
    }

    // Pumps capture until `frames` frames have been checked; every capture
    // result must be a frame count. Returns the frame numbers seen.
    std::vector<uint32_t> capture_checked(int frames) {
        std::vector<uint32_t> seen;
        int calls = 0;
        while (int(seen.size()) < frames && calls++ < frames * 20) {
            const Uint32 r = Senvora_captureImage(cam);
            EXPECT_GE(r, 1u);
            EXPECT_LE(r, 255u) << Senvora_statusText(r);
            if (r > 255) break;
            while (Senvora_availableImage(cam) > 0) seen.push_back(check_and_release());
        }
        EXPECT_GE(int(seen.size()), frames);
        for (size_t i = 1; i < seen.size(); i++) EXPECT_GT(seen[i], seen[i - 1]);
        return seen;
    }
};

}  // namespace capture_emu

#endif
