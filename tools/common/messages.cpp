// Messages to the user on standard error.
#include "messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace tool {
namespace {

// Set once by main before any thread starts; read by every message.
std::atomic<const char*> g_program{"senvora"};

}  // namespace

// See the header. Main thread, before other threads start.
void setProgramName(const char* name) { g_program.store(name); }

// See the header. Any thread.
const char* programName() { return g_program.load(); }

// "PROGRAM: <message>" and a newline on standard error. Any thread.
void fail(const char* fmt, ...) {
    std::fprintf(stderr, "%s: ", programName());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

}  // namespace tool
