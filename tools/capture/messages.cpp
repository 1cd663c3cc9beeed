// Messages to the user on standard error.
#include "messages.h"

#include <cstdarg>
#include <cstdio>

namespace tool {

void fail(const char* fmt, ...) {
    std::fprintf(stderr, "%s: ", kProg);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}


}  // namespace tool
