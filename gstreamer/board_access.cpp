// Listing the boards for the device provider and the element: the library's
// board table and its access probe (Senvora_listBoards), with the serials
// Senvora_scan reads.
#include "board_access.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "SenvoraLib.h"

namespace senvora_gst {

namespace {

// The element's name of the library's answer: a board that is gone or cannot
// be read now counts as busy, as an open of it fails for now.
BoardState state_of(Uint8 access) {
    switch (access) {
    case SENVORA_BOARD_AVAILABLE: return BoardState::Available;
    case SENVORA_BOARD_NO_PERMISSION: return BoardState::NoPermission;
    default: return BoardState::Busy;
    }
}

}  // namespace

// See board_access.h.
std::string serial_text(const uint8_t* s) {
    int len = 16;
    while (len > 0 && (s[len - 1] == 0 || s[len - 1] == 0xFF || s[len - 1] == ' ')) --len;
    return std::string(reinterpret_cast<const char*>(s), size_t(len));
}

// See board_access.h.
std::vector<BoardEntry> list_boards(bool with_state) {
    std::vector<BoardEntry> out;
    // The serials first (the library opens each board for a moment), with
    // spare entries for a board plugged in meanwhile; zeroed, so that a
    // board it could not read stays without one.
    std::vector<SenvoraIndexinfo> serials;
    if (with_state) {
        const Uint32 n = Senvora_scan(nullptr);
        if (n != USB_CAMERA_USB_CREATE_ERROR && n > 0) {
            serials.resize(n + 8);
            std::memset(serials.data(), 0, serials.size() * sizeof serials[0]);
            const Uint32 m = Senvora_scan(serials.data());
            serials.resize(m == USB_CAMERA_USB_CREATE_ERROR ? 0 : std::min<size_t>(m, serials.size()));
        }
    }
    // The accepted boards (a spare record or two for one plugged in meanwhile).
    std::vector<SenvoraBoardInfo> boards(1);
    for (;;) {
        boards[0].u32Size = sizeof(SenvoraBoardInfo);
        const Int32 n = Senvora_listBoards(0, with_state ? 1 : 0, boards.data(), Uint32(boards.size()));
        if (n < 0) return out;
        if (size_t(n) <= boards.size()) {
            boards.resize(size_t(n));
            break;
        }
        boards.assign(size_t(n) + 2, SenvoraBoardInfo{});
    }
    for (const SenvoraBoardInfo& b : boards) {
        BoardEntry e;
        e.index = int(b.u32Index);
        e.usb3 = b.u8Type == SENVORA_BOARD_USB3;
        e.bus = b.u8Bus;
        e.address = b.u8Address;
        if (with_state) {
            if (size_t(e.index) < serials.size()) e.serial = serial_text(serials[size_t(e.index)].u8SerialNum);
            e.state = state_of(b.u8Access);
        }
        out.push_back(e);
    }
    return out;
}

// See board_access.h.
std::string place_of(const BoardEntry& e) { return std::to_string(e.bus) + ":" + std::to_string(e.address); }

// See board_access.h.
const char* board_state_name(BoardState s) {
    switch (s) {
    case BoardState::Busy: return "busy";
    case BoardState::NoPermission: return "no-permission";
    default: return "available";
    }
}

}  // namespace senvora_gst
