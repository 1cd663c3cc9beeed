// Shared fixture of the device-core tests on emulated boards: one emulated
// bus per test, board presets, the request log and a default configuration.
#ifndef SENVORA_TESTS_CORE_EMU_H
#define SENVORA_TESTS_CORE_EMU_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "SenvoraLib.h"
#include "senvora_emu.h"

namespace core_emu {

// The configuration of a preset, e.g. to learn its vendor and product ids.
inline senvora_emu_board_config preset(const char* name) {
    senvora_emu_board_config cfg;
    senvora_emu_board_config_init(&cfg, name);
    return cfg;
}

inline std::vector<senvora_emu_request> requests(senvora_emu_board* b) {
    std::vector<senvora_emu_request> v(senvora_emu_board_log_count(b));
    for (size_t i = 0; i < v.size(); i++) senvora_emu_board_log_get(b, i, &v[i]);
    return v;
}

inline std::vector<senvora_emu_request> requests(senvora_emu_board* b, uint8_t code) {
    std::vector<senvora_emu_request> v;
    for (const senvora_emu_request& r : requests(b))
        if (r.bRequest == code) v.push_back(r);
    return v;
}

// 640 x 480 RAW, 1 byte per pixel, sensor 0x36 with 16-bit registers and values.
inline SenvoraCfg default_cfg(i2c_mode mode = I2C_MODE_16_16) {
    SenvoraCfg c{};
    c.u32CameraType = 3;
    c.u32Width = 640;
    c.u32Height = 480;
    c.u8PixelBytes = 1;
    c.u8PixelBits = 8;
    c.u32I2cAddr = 0x36;
    c.emI2cMode = mode;
    c.emImageFmtMode = FORMAT_MODE_RAW;
    return c;
}

// One emulated bus per test; boards are added by the test.
class Bus : public ::testing::Test {
protected:
    senvora_emu* emu = nullptr;

    void SetUp() override {
        emu = senvora_emu_new();
        ASSERT_NE(emu, nullptr);
    }
    void TearDown() override { senvora_emu_free(emu); }

    // Adds a board from a preset, changed by edit.
    senvora_emu_board* add(const char* preset,
                           const std::function<void(senvora_emu_board_config&)>& edit = {}) {
        senvora_emu_board_config cfg;
        EXPECT_EQ(senvora_emu_board_config_init(&cfg, preset), 0) << preset;
        if (edit) edit(cfg);
        senvora_emu_board* b = senvora_emu_add_board(emu, &cfg);
        EXPECT_NE(b, nullptr) << preset;
        return b;
    }
};

}  // namespace core_emu

#endif
