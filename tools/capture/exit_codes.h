// The tool's exit codes and its name; its messages go through the tools'
// shared fail() (messages.h).
#ifndef SENVORA_CAPTURE_EXIT_CODES_H
#define SENVORA_CAPTURE_EXIT_CODES_H

#include "messages.h"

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

// The tool's name, as its messages, --help and --version give it.
const char* const kProg = "senvora-capture";

}  // namespace tool

#endif
