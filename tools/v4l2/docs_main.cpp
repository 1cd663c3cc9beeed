// senvora-v4l2-docs: writes the bridge's man page on standard output, made
// from the option and exit-code tables its --help uses. Run at build time;
// not installed.
#include <cstdio>
#include <cstring>

#include "bridge_options.h"
#include "man_page.h"

// senvora-v4l2-docs man. Returns 0, or 1 for another argument.
int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "man") != 0) {
        std::fprintf(stderr, "usage: senvora-v4l2-docs man\n");
        return 1;
    }
    tool::ManPage page;
    page.name = bridge::kProg;
    page.purpose = "stream a Senvora camera board into a v4l2loopback device";
    page.synopsis = {"[\\fIoptions\\fR] [\\fB\\-o\\fR \\fI/dev/videoN\\fR]"};
    page.summary = bridge::bridgeSummary();
    page.options = bridge::bridgeOptionDocs();
    page.exits = bridge::bridgeExitDocs();
    page.examples = bridge::bridgeExamples();
    page.seeAlso = "senvora-capture(1), v4l2-ctl(1). The SDK's documentation: v4l2.md, capture-tool.md "
                   "(installed under share/doc/senvora).";
    tool::writeManPage(stdout, page);
    return 0;
}
