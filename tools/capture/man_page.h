// A tool's man page, in roff, made from the same option and exit-code
// tables as its --help (senvora-capture's and senvora-v4l2's build-time
// generators use it).
#ifndef SENVORA_CAPTURE_MAN_PAGE_H
#define SENVORA_CAPTURE_MAN_PAGE_H

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"

namespace tool {

struct ManPage {
    std::string name;                   // "senvora-capture"
    std::string purpose;                // the NAME line after the dash
    std::vector<std::string> synopsis;  // one line each: the arguments after the name, in roff
    std::string summary;                // DESCRIPTION, plain text
    std::vector<OptionDoc> options;
    std::vector<ExitDoc> exits;
    std::vector<std::string> examples;  // plain text
    std::string seeAlso;                // plain text
};

// Text for roff: backslashes and minus signs escaped, and a line that would
// start with '.' or '\'' protected.
std::string roff(const std::string& text);

// Writes page on out.
void writeManPage(FILE* out, const ManPage& page);

}  // namespace tool

#endif
