// The library's lines on the viewer's standard output: each distinct line
// once, its repeats counted ("... (repeated 167 times in 1.0 s)"), and the
// frame length of the last length error kept for the size banner.
#ifndef SENVORA_VIEW_LOG_LINES_H
#define SENVORA_VIEW_LOG_LINES_H

#include <cstdio>

namespace senvora_view {

// Writes message on out unless it repeats the line before it; repeats are
// counted and told in one line when another line comes or a second has
// passed since the count began. Any thread.
void writeLogLine(std::FILE* out, const char* message);

// The frame length N of the last "RECEIVE_LENGTH:N" line seen, -1 for none.
// Any thread.
long long lastReceivedLength();

}  // namespace senvora_view

#endif
