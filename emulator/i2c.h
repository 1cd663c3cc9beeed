/* The board's I2C bus: sensor register files and the CPLD register map.
 *
 * Pure data, no locking: the board holds its device mutex around every use. */
#ifndef SENVORA_EMU_I2C_H
#define SENVORA_EMU_I2C_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace senvora_emu {

/* I2C status bytes a board reports after a register read. */
constexpr uint8_t kI2cOk = 0;
constexpr uint8_t kI2cBitError = 6;
constexpr uint8_t kI2cNack = 7;
constexpr uint8_t kI2cTimeout = 10;

constexpr uint8_t kCpldAddr = 0x46;

/* One sensor: registers addressed with reg_bits (8 or 16) bits, each holding
 * up to 32 bits. A register never written reads 0. */
struct Sensor {
    uint8_t addr = 0;
    uint8_t reg_bits = 16;
    std::map<uint16_t, uint32_t> regs;

    uint16_t key(uint32_t reg) const { return uint16_t(reg_bits == 8 ? (reg & 0xFF) : (reg & 0xFFFF)); }
};

/* The CPLD's 256 8-bit registers. */
struct Cpld {
    uint8_t regs[256] = {};
};

class I2cBus {
public:
    void add_sensor(uint8_t addr, uint8_t reg_bits);
    void set_cpld(bool present) { has_cpld_ = present; }
    bool has_cpld() const { return has_cpld_; }
    Cpld& cpld() { return cpld_; }
    Sensor* sensor(uint8_t addr);

    /* Reads width (1, 2 or 4) value bytes of register reg of device dev into
     * out, most significant first. Returns the status byte: 0, or kI2cNack
     * when nothing answers at dev (out then holds 0xFF bytes). */
    uint8_t read(uint8_t dev, uint32_t reg, unsigned width, uint8_t* out);
    /* Writes the n value bytes in (most significant first) to register reg
     * of device dev. Returns the status byte (kI2cNack when nothing answers).
     * CPLD writes only store; the board applies their meaning. */
    uint8_t write(uint8_t dev, uint32_t reg, const uint8_t* in, unsigned n);

private:
    std::vector<Sensor> sensors_;
    Cpld cpld_;
    bool has_cpld_ = false;
};

}  // namespace senvora_emu

#endif
