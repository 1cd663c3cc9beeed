/* The board's I2C bus: sensor register files and the CPLD register map. */
#include "i2c.h"

#include <cstring>

namespace senvora_emu {

/* Adds a sensor at addr with reg_bits-wide register addresses. */
void I2cBus::add_sensor(uint8_t addr, uint8_t reg_bits)
{
    Sensor s;
    s.addr = addr;
    s.reg_bits = reg_bits == 8 ? 8 : 16;
    sensors_.push_back(s);
}

/* The sensor at addr, or null. */
Sensor* I2cBus::sensor(uint8_t addr)
{
    for (Sensor& s : sensors_)
        if (s.addr == addr)
            return &s;
    return nullptr;
}

/* Register read; see i2c.h. The value is right-aligned in width bytes: a
 * read narrower than the stored value gives its low bytes. */
uint8_t I2cBus::read(uint8_t dev, uint32_t reg, unsigned width, uint8_t* out)
{
    uint32_t v = 0;
    if (dev == kCpldAddr && has_cpld_) {
        v = cpld_.regs[reg & 0xFF];
    } else if (Sensor* s = sensor(dev)) {
        auto it = s->regs.find(s->key(reg));
        v = it == s->regs.end() ? 0 : it->second;
    } else {
        memset(out, 0xFF, width);
        return kI2cNack;
    }
    for (unsigned i = 0; i < width; ++i)
        out[i] = uint8_t(v >> (8 * (width - 1 - i)));
    return kI2cOk;
}

/* Register write; see i2c.h. The value is the big-endian number of the n
 * bytes sent; the CPLD keeps its low byte. */
uint8_t I2cBus::write(uint8_t dev, uint32_t reg, const uint8_t* in, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < n && i < 4; ++i)
        v = (v << 8) | in[i];
    if (dev == kCpldAddr && has_cpld_) {
        cpld_.regs[reg & 0xFF] = uint8_t(v);
        return kI2cOk;
    }
    if (Sensor* s = sensor(dev)) {
        s->regs[s->key(reg)] = v;
        return kI2cOk;
    }
    return kI2cNack;
}

}  // namespace senvora_emu
