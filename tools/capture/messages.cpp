// Messages to the user on standard error.
#include "messages.h"

#include <cstdarg>
#include <cstdio>

namespace tool {

// "senvora-capture: <message>" and a newline on standard error.
void fail(const char* fmt, ...) {
    std::fprintf(stderr, "%s: ", kProg);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}


}  // namespace tool
