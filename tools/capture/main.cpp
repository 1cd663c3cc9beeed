// senvora-capture: list Senvora camera boards, apply a sensor register list
// and controls, capture frames and save them as raw, PNG or JPEG files (or
// send them down a pipe).
//
// The units: options (the command line and its one description), boards
// (the USB walk, the scan, --list, choosing the board), register_file,
// setup (the checks before open, open, registers, controls), capture_loop
// (streaming and single-frame capture, the summary), frame_files (the
// output pattern, raw / PNG / JPEG), log_sink (the library's lines), stop
// (Ctrl-C), messages (exit codes, fail), numbers.
//
// Single-threaded: the capture loop pumps the library and saves each frame
// before it releases the frame's slot.
#include <cerrno>
#include <cstring>

#include "boards.h"
#include "frame_files.h"
#include "log_sink.h"
#include "exit_codes.h"
#include "options.h"
#include "setup.h"
#include "stop.h"

// Entry point: parses the command line, then lists or captures. Returns one
// of the exit codes of tool::ExitCode.
int main(int argc, char** argv) {
    tool::setProgramName(tool::kProg);
    tool::Options opt;
    int rc = tool::parseArgs(argc, argv, opt);
    if (rc >= 0) return rc;
    if (opt.toStdout() && !tool::reserveStdoutForFrames()) {
        tool::fail("cannot set up standard output for the frames: %s", std::strerror(errno));
        return tool::EXIT_OUTPUT;
    }
    tool::installLogSink();
    tool::installStopHandler();
    if (opt.list) return tool::listBoards(opt);
    return tool::run(opt);
}
