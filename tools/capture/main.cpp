// senvora-capture: list Senvora camera boards, apply a sensor register list
// and controls, capture frames and save them as raw, PNG or JPEG files.
//
// Single-threaded: the capture loop pumps the library and saves each frame
// before it releases the frame's slot. Exit codes are listed in usage().
//
// The units: options (command line, help), boards (the USB walk, scan,
// --list), register_file, setup (open, registers, controls), capture_loop,
// frame_files (pattern, raw / PNG / JPEG), messages, numbers.
#include <csignal>

#include "capture_loop.h"
#include "boards.h"
#include "options.h"
#include "setup.h"


// Entry point: parses the command line, then lists or captures. Returns one
// of the exit codes of ExitCode.
int main(int argc, char** argv) {
    tool::Options opt;
    int rc = tool::parseArgs(argc, argv, opt);
    if (rc >= 0) return rc;
    std::signal(SIGINT, tool::onSignal);
    std::signal(SIGTERM, tool::onSignal);
    if (opt.list) return tool::listBoards(opt);
    return tool::run(opt);
}
