/* Which senvorasrc of this process holds which board: so that a board
 * found busy because another element of the same program (or pipeline)
 * streams from it is reported as such, not as "another program". */
#ifndef SENVORA_GST_BOARD_HOLDERS_H
#define SENVORA_GST_BOARD_HOLDERS_H

#include <gst/gst.h>

#include <string>

namespace senvora_gst {

/* Where the board at index sits on the bus now ("bus:address"), or "". */
std::string board_place(int index);

/* Notes that element holds the board at place; release_board forgets
 * every board element holds. Any thread. */
void hold_board(const std::string& place, GstElement* element);
void release_board(GstElement* element);

/* Who of this process holds the board at place: false when no element
 * does; else the holder's path name and whether it is in the same
 * top-level bin as element. Any thread. */
bool board_holder(const std::string& place, GstElement* element, std::string* holder, bool* same_pipeline);

}  // namespace senvora_gst

#endif
