/* What the emulated sensor does with its exposure, analog gain and frame
 * rate registers: the brightness of the pattern picture and the pace of the
 * board. The register map is the emulated sensor's own (docs/emulator.md,
 * "The emulated sensor"); the control scripts in examples/controls/ drive it.
 *
 * Pure code: no USB, no threads, no locks. */
#ifndef SENVORA_EMU_SENSOR_MODEL_H
#define SENVORA_EMU_SENSOR_MODEL_H

#include <cstddef>
#include <cstdint>

#include "frame_source.h"

namespace senvora_emu {

/* Registers, 16-bit addresses. A register never written reads 0, which
 * leaves the picture and the pace as the board's configuration makes them. */
constexpr uint16_t kExposureReg = 0x3500;   /* integration time in rows; 1000 = the pattern as it is */
constexpr uint16_t kAutoExposureReg = 0x3503; /* 1: the sensor picks its exposure (as 1000), 0: the register's */
constexpr uint16_t kAnalogGainReg = 0x3508; /* analog gain in 1/16 steps; 16 = x1 */
constexpr uint16_t kFrameRateReg = 0x3520;  /* frames per second, 1 to 1000; 0 = the board's own rate */

constexpr uint32_t kExposureUnity = 1000;
constexpr uint32_t kGainUnity = 16;
/* Brightness in 1/1024: 1024 = the pattern's own values. */
constexpr uint32_t kBrightnessUnity = 1024;
/* The brightest: 64 x the pattern (every value saturated long before). */
constexpr uint32_t kBrightnessMax = 64 * kBrightnessUnity;
constexpr uint32_t kFrameRateMax = 1000;

/* The brightness factor (1/1024) of exposure and gain register values; a
 * value of 0 counts as unity, and so does any exposure with auto on. */
uint32_t sensor_brightness(uint32_t exposure, uint32_t gain, bool auto_exposure);

/* The frame rate the frame-rate register asks for, 0 for none (the board's
 * own); values above kFrameRateMax are held to it. */
double sensor_frame_rate(uint32_t value);

/* Scales the picture of one frame of fmt by brightness (1/1024), saturating:
 * RAW and MON samples (1 or 2 bytes, little-endian, up to the format's
 * significant bits) and their doubled forms, and the Y bytes of YUYV. The
 * first 4 bytes (the frame number a pattern frame carries) are kept. RGB565,
 * JPEG and statistics frames are left as they are. */
void apply_brightness(const FrameFormat& fmt, uint32_t brightness, uint8_t* data, size_t len);

}  // namespace senvora_emu

#endif
