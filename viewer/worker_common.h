// What the units of the camera worker share (camera_worker.cpp,
// worker_board.cpp, worker_stream.cpp, worker_operations.cpp): the results
// of operations, the library's last logged line, the reopen interval.
// Internal to the viewer's camera worker.
#ifndef SENVORA_VIEW_WORKER_COMMON_H
#define SENVORA_VIEW_WORKER_COMMON_H

#include <chrono>
#include <string>

#include "camera_worker.h"

namespace senvora_view {

// How long the worker waits before it tries a board's open again.
constexpr auto kReopenEvery = std::chrono::milliseconds(500);

// The library's name for status st. Any thread.
inline std::string statusName(Uint32 st) { return Senvora_statusText(st); }

// An operation's result with the library status st named. Any thread.
inline OpResult done(bool ok, Uint32 st, std::string message) {
    OpResult r;
    r.ok = ok;
    r.status = statusName(st);
    r.message = std::move(message);
    return r;
}

// The result of an operation that needs an open board when there is none.
inline OpResult noBoard() {
    OpResult r;
    r.message = "no board is open: see the banner, plug the board in or pick another one";
    return r;
}

// The library's last error or warning line on the calling thread (the
// viewer's log handler keeps it), so that an operation's answer can carry
// it (a control script's error, say). Clear it before the call whose line
// is wanted.
inline std::string& lastLogLine() {
    thread_local std::string line;
    return line;
}

}  // namespace senvora_view

#endif
