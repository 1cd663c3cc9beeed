// The tool's exit codes and its one way of telling the user what went wrong.
#ifndef SENVORA_CAPTURE_MESSAGES_H
#define SENVORA_CAPTURE_MESSAGES_H

namespace tool {

// Exit codes: scripts rely on these values; the table in options.cpp
// documents them for --help and the man page, docs/capture-tool.md too.
enum ExitCode {
    EXIT_OK = 0,
    EXIT_USAGE = 1,       // bad option, unreadable or malformed register / control file
    EXIT_NO_BOARD = 2,    // no board found, or none with the index / serial asked for
    EXIT_PERMISSION = 3,  // a board is there but the user may not open its device node
    EXIT_CAPTURE = 4,     // capture ran but reported errors or delivered too few frames
    EXIT_BOARD = 5,       // open, configuration, register write, control or stream start failed
    EXIT_OUTPUT = 6,      // a frame file could not be written, or its directory is missing
    EXIT_GONE = 7,        // the board was disconnected
    EXIT_BUSY = 8,        // the board is in use by another program
    EXIT_INTERRUPTED = 130,  // Ctrl-C or SIGTERM during set-up (a control script stopped)
};

const char* const kProg = "senvora-capture";

// Prints "senvora-capture: <message>" and a newline on standard error.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tool

#endif
