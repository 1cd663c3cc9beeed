// The message function of senvora-capture's units that the bridge shares
// (options, boards, set-up, the capture loop): the same lines, under the
// bridge's name.
#include <cstdarg>
#include <cstdio>

#include "bridge_options.h"
#include "messages.h"

namespace tool {

// Prints "senvora-v4l2: <message>" and a newline on standard error.
void fail(const char* fmt, ...) {
    std::fprintf(stderr, "%s: ", bridge::kProg);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

}  // namespace tool
