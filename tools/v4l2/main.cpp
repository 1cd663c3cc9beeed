// senvora-v4l2: streams a Senvora board into a v4l2loopback device, so that
// every V4L2 program (v4l2-ctl, ffmpeg, OpenCV, browsers, video calls) sees
// the board as /dev/videoN.
//
// The units: bridge_options (the command line, built on senvora-capture's
// option table), pixel_map (board formats as V4L2 pixel formats),
// loopback (the device: checks, format, rate, writes). Opening the board,
// its register list and controls, and the streaming loop with its summary
// are senvora-capture's (setup, capture_loop), which hands each frame to
// the device instead of a file.
//
// Single-threaded: the capture loop pumps the library and writes each frame
// before it releases the frame's slot.
#include <cstdio>
#include <string>

#include "boards.h"
#include "bridge_options.h"
#include "capture_loop.h"
#include "log_sink.h"
#include "loopback.h"
#include "exit_codes.h"
#include "messages.h"
#include "pixel_map.h"
#include "setup.h"
#include "stop.h"

// Entry point: parses the command line, checks the device, then streams.
// Returns one of the exit codes of tool::ExitCode.
int main(int argc, char** argv) {
    tool::setProgramName(bridge::kProg);
    bridge::BridgeOptions opt;
    int rc = bridge::parseBridgeArgs(argc, argv, opt);
    if (rc >= 0) return rc;
    tool::installLogSink();
    tool::installStopHandler();
    if (opt.base.list) return tool::listBoards(opt.base);
    if (opt.base.listControls) return tool::run(opt.base);

    bridge::V4l2Format format;
    std::string why;
    if (!bridge::v4l2FormatFor(opt.base.cfg, opt.bayer, format, why)) {
        tool::fail("this image configuration cannot go to a V4L2 device: %s", why.c_str());
        return tool::EXIT_USAGE;
    }
    if (opt.showFormat) {
        std::printf("%s (%s) %ux%u, %u bytes per line, %u bytes per frame\n", format.name,
                    bridge::fourccText(format.fourcc).c_str(), format.width, format.height, format.bytesPerLine,
                    format.sizeImage);
        return tool::EXIT_OK;
    }
    bridge::Loopback device;
    if (!device.open(opt.device) || !device.configure(format, opt.rateNum, opt.rateDen)) return tool::EXIT_OUTPUT;
    if (!opt.base.quiet)
        std::fprintf(stderr, "%s: streaming into %s (\"%s\") as %s %ux%u at %u/%u frames per second; Ctrl-C stops\n",
                     bridge::kProg, opt.device.c_str(), device.card().c_str(), format.name, format.width,
                     format.height, opt.rateNum, opt.rateDen);
    const tool::FrameSink sink = [&device](const SenvoraOutData& f, long index) {
        return device.writeFrame(f.pu8ImageData, f.stImagePara.u32Size, index);
    };
    return tool::run(opt.base, &sink);
}
