// Prints the layout of the emulated board's records as the C compiler lays
// them out, one line per record and field, for test_emu_layout.py, which
// compares them with the ctypes mirrors in emulator/python/senvora_emu.py:
//   record <name> <size>
//   field <name> <offset> <size>
#include <cstddef>
#include <cstdio>

#include "senvora_emu.h"

// The record's name is printed from the same token that sizeof measures, so the two cannot drift
// apart. Both sizeof and offsetof yield size_t, hence %zu.
#define RECORD(T) std::printf("record %s %zu\n", #T, sizeof(T))
// The line does not name its record, so it belongs to the last record line printed before it.
// sizeof(T::f) needs no object, and for an array member it counts the whole array. Padding shows
// as a gap: a field at offset 4 of size 1 followed by one at offset 8 leaves 3 bytes unused.
#define FIELD(T, f) std::printf("field %s %zu %zu\n", #f, offsetof(T, f), sizeof(T::f))

int main() {
    // A field renamed or removed in the header stops this list from compiling, but a field added
    // there is not printed until it gets a line here.
    RECORD(senvora_emu_board_config);
    FIELD(senvora_emu_board_config, vid);
    FIELD(senvora_emu_board_config, pid);
    FIELD(senvora_emu_board_config, bcd_device);
    FIELD(senvora_emu_board_config, bcd_usb);
    FIELD(senvora_emu_board_config, speed);
    FIELD(senvora_emu_board_config, busnum);
    FIELD(senvora_emu_board_config, serial);
    FIELD(senvora_emu_board_config, fw_major);
    FIELD(senvora_emu_board_config, fw_minor);
    FIELD(senvora_emu_board_config, has_cpld);
    FIELD(senvora_emu_board_config, cpld_version);
    FIELD(senvora_emu_board_config, cpld_year);
    FIELD(senvora_emu_board_config, cpld_month);
    FIELD(senvora_emu_board_config, cpld_day);
    FIELD(senvora_emu_board_config, sensor_count);
    FIELD(senvora_emu_board_config, sensor_addr);
    FIELD(senvora_emu_board_config, sensor_reg_bits);
    FIELD(senvora_emu_board_config, framing);
    FIELD(senvora_emu_board_config, source);
    FIELD(senvora_emu_board_config, format);
    FIELD(senvora_emu_board_config, width);
    FIELD(senvora_emu_board_config, height);
    FIELD(senvora_emu_board_config, pixel_bytes);
    FIELD(senvora_emu_board_config, fps);
    FIELD(senvora_emu_board_config, link);
    FIELD(senvora_emu_board_config, reserved);

    // Must come before its fields: from here on, field lines count towards this record and no
    // longer the board configuration.
    RECORD(senvora_emu_request);
    FIELD(senvora_emu_request, bmRequestType);
    FIELD(senvora_emu_request, bRequest);
    FIELD(senvora_emu_request, wValue);
    FIELD(senvora_emu_request, wIndex);
    FIELD(senvora_emu_request, wLength);
    FIELD(senvora_emu_request, status);
    FIELD(senvora_emu_request, actual);
    FIELD(senvora_emu_request, data);

    RECORD(senvora_emu_stream_state);
    FIELD(senvora_emu_stream_state, streaming);
    FIELD(senvora_emu_stream_state, trigger_mode);
    FIELD(senvora_emu_stream_state, urbs_pending);
    FIELD(senvora_emu_stream_state, triggers_pending);
    FIELD(senvora_emu_stream_state, frames_sent);
    FIELD(senvora_emu_stream_state, bytes_sent);
    FIELD(senvora_emu_stream_state, urbs_completed);
    FIELD(senvora_emu_stream_state, frames_dropped);

    RECORD(senvora_emu_clock);
    FIELD(senvora_emu_clock, counter);
    FIELD(senvora_emu_clock, c0);
    FIELD(senvora_emu_clock, u0);
    FIELD(senvora_emu_clock, board_time);
    FIELD(senvora_emu_clock, synced);
    FIELD(senvora_emu_clock, sync_count);
    // Success means only that the layout was printed; nothing is compared here, so a mismatch does
    // not change the exit status.
    return 0;
}
