// The boards on the bus: the library's list that tells permission from
// absence, its scan, serial numbers and --list.
#ifndef SENVORA_CAPTURE_BOARDS_H
#define SENVORA_CAPTURE_BOARDS_H

#include <string>
#include <vector>

#include "SenvoraLib.h"
#include "options.h"

namespace tool {

// One accepted board on the bus, in the order the library counts them.
struct UsbBoard {
    int bus = 0;
    int address = 0;
    Uint16 vid = 0;
    Uint16 pid = 0;
    Uint8 access = SENVORA_BOARD_NOT_PROBED;  // SenvoraBoardAccess: whether this user may open it
    bool denied() const { return access == SENVORA_BOARD_NO_PERMISSION; }
    std::string node() const {
        char buf[40];
        std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03d/%03d", bus, address);
        return buf;
    }
};

bool findUsbBoards(Uint16 vidFilter, std::vector<UsbBoard>& boards);
// serialText, or "-" when the board's serial could not be read.
std::string shownSerial(const Uint8* s);
bool scanBoards(std::vector<SenvoraIndexinfo>& out);
void printPermissionHelp(const UsbBoard& b);
const UsbBoard* firstDenied(const std::vector<UsbBoard>& usb);
int explainOpenFailure(int index, Uint32 status);
int listBoards(const Options& opt);
int selectBoard(const Options& opt, int& index, std::string& serial);

}  // namespace tool

#endif
