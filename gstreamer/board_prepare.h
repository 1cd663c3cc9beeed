// Opening a senvorasrc's board and preparing it for streaming: which board
// the settings name, the error a failed open posts, and the register list,
// control script, control values and trigger mode applied before the
// stream starts.
#ifndef SENVORA_GST_BOARD_PREPARE_H
#define SENVORA_GST_BOARD_PREPARE_H

#include <string>

#include "src_state.h"

namespace senvora_gst {

// The board index to open: the index property, or the position of the board
// whose serial matches. Returns -1 (after posting the error) when no board
// has that serial.
int board_index(GstSenvoraSrc* src, const Settings& set);
// Opens board `index` with `cfg` (which the library may adjust) on the context the settings choose, and
// makes it record into the settings' record-file when one is set. Returns the
// handle, or null after posting the error.
SenvoraHandle open_board(GstSenvoraSrc* src, const Settings& set, int index, SenvoraCfg& cfg);
// Writes the register list of `set`, then loads its controls (into
// st.script and st.control_records) and sets their values, then selects the
// trigger mode, on the open camera h that no other thread sees yet; posts
// the error and returns false when one of them fails.
bool prepare_board(GstSenvoraSrc* src, State& st, SenvoraHandle h, const Settings& set);
// What the control script's last error was, as the library logged it on
// this thread.
std::string script_error();

}  // namespace senvora_gst

#endif
