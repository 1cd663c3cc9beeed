/* The attached boards as the device provider and the element see them: each
 * board's USB type, place on the bus, serial and whether this process could
 * open it now, from the library's board table (Senvora_listBoards). Each call
 * walks the USB devices anew (caller's thread). */
#ifndef SENVORA_GST_BOARD_ACCESS_H
#define SENVORA_GST_BOARD_ACCESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace senvora_gst {

/* Whether a board can be opened now. */
enum class BoardState { Available, Busy, NoPermission };

/* One accepted board, in USB device-list order (the index Senvora_scan and
 * Senvora_open use). */
struct BoardEntry {
    int index = 0;
    bool usb3 = false;       /* a USB 3 board of the table, else USB 2 */
    uint8_t bus = 0;         /* bus number and device address: one plug-in */
    uint8_t address = 0;
    std::string serial;      /* from the board's user data; empty when it cannot be read */
    BoardState state = BoardState::Available;
};

/* The accepted boards attached now. A board another program holds (its
 * interface claimed) is Busy, one whose node this process may not open
 * NoPermission; checking claims the free ones' interface for a moment.
 * With probe_state false only index, type and place are filled. */
std::vector<BoardEntry> list_boards(bool probe_state);

/* A board's 16 serial bytes as people read them: the text before trailing
 * NUL, 0xFF and blanks. */
std::string serial_text(const uint8_t* bytes);

/* Where a board sits on the bus: "bus:address", one plug-in. */
std::string place_of(const BoardEntry& e);

/* The text of a state: "available", "busy", "no-permission". */
const char* board_state_name(BoardState s);

}  // namespace senvora_gst

#endif
