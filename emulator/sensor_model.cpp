/* The emulated sensor's exposure, gain and frame-rate registers; see
 * sensor_model.h. */
#include "sensor_model.h"

#include <algorithm>

namespace senvora_emu {

/* See sensor_model.h: exposure / 1000 x gain / 16, in 1/1024. */
uint32_t sensor_brightness(uint32_t exposure, uint32_t gain, bool auto_exposure)
{
    // Automatic exposure wins over the register: with auto on, a stored exposure of 4000 still
    // counts as 1000.
    const uint64_t e = exposure && !auto_exposure ? exposure : kExposureUnity;
    const uint64_t g = gain ? gain : kGainUnity;
    // Multiplying everything before the single division keeps the fraction. Exposure 1500 and gain
    // 24 give 1500 x 24 x 1024 / 16000 = 2304, which is 2.25 times the pattern.
    const uint64_t b = e * g * kBrightnessUnity / (uint64_t(kExposureUnity) * kGainUnity);
    return uint32_t(std::min<uint64_t>(b, kBrightnessMax));
}

/* See sensor_model.h. */
double sensor_frame_rate(uint32_t value)
{
    return double(std::min(value, kFrameRateMax));
}

/* See sensor_model.h. */
void apply_brightness(const FrameFormat& fmt, uint32_t brightness, uint8_t* data, size_t len)
{
    if (brightness == kBrightnessUnity || len <= 4)
        return;
    switch (fmt.format) {
    case FORMAT_MODE_RAW:
    case FORMAT_MODE_MON:
    case FORMAT_MODE_RAW_D:
    case FORMAT_MODE_MON_D:
        if (fmt.pixel_bytes == 2) {
            const unsigned bits = fmt.pixel_bits ? fmt.pixel_bits : 16;
            // The largest sample the format can hold, so 10 significant bits clip at 1023. From 16
            // bits up the limit is fixed, which also keeps the shift below the width of its type.
            const uint32_t top = bits >= 16 ? 0xFFFF : (1u << bits) - 1;
            // An odd byte left at the end is half a sample and stays as it is.
            for (size_t i = 4; i + 1 < len; i += 2) {
                const uint32_t v = uint32_t(data[i]) | uint32_t(data[i + 1]) << 8;
                const uint32_t s = uint32_t(std::min<uint64_t>(uint64_t(v) * brightness / kBrightnessUnity, top));
                data[i] = uint8_t(s);
                data[i + 1] = uint8_t(s >> 8);
            }
        } else {
            for (size_t i = 4; i < len; ++i)
                data[i] = uint8_t(std::min<uint64_t>(uint64_t(data[i]) * brightness / kBrightnessUnity, 255));
        }
        break;
    case FORMAT_MODE_YUV: /* Y U Y V: the even bytes */
        // Starting at 4 keeps i even, so the U and V bytes at odd offsets pass unchanged and only
        // luma is scaled.
        for (size_t i = 4; i < len; i += 2)
            data[i] = uint8_t(std::min<uint64_t>(uint64_t(data[i]) * brightness / kBrightnessUnity, 255));
        break;
    default:
        break;
    }
}

}  // namespace senvora_emu
