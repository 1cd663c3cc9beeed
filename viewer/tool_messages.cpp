// The message function of senvora-capture's units that the viewer shares
// (the register list, numbers): the same lines, under the viewer's name.
#include <cstdarg>
#include <cstdio>

#include "messages.h"

namespace tool {

// Prints "senvora-view: <message>" and a newline on standard error.
void fail(const char* fmt, ...) {
    std::fprintf(stderr, "senvora-view: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

}  // namespace tool
