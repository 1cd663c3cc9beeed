/* The C API header for the emulator's own C++ units.
 *
 * The internal C++ code lives in namespace senvora_emu, which in C++ cannot
 * share its name with the public handle type `senvora_emu`. Inside the
 * emulator the handle's tag is therefore spelt senvora_emu_bus_; the C
 * functions have C linkage, so callers (who see `struct senvora_emu`) link
 * to the same symbols. Include this instead of senvora_emu.h in emulator
 * sources that also use the namespace. */
#ifndef SENVORA_EMU_API_H
#define SENVORA_EMU_API_H

#define senvora_emu senvora_emu_bus_
#include "senvora_emu.h"
#undef senvora_emu

#endif
