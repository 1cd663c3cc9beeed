// The library's one log path: the level, the handler and the default writer.
//
// Lines are read from any thread (the caller's, a capture loop's) with no
// lock: the level is one atomic integer, and the handler with its user
// pointer is one atomic pointer to an immutable pair. Pairs are interned in
// an append-only list and never freed, so a thread still holding the pair it
// loaded can call it after another thread installed a new one; the list
// grows only with each distinct (handler, user) ever installed.
#include "log.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct HandlerPair {
    SenvoraLogHandler handler;
    void* user;
    HandlerPair* next;  // the list of every pair installed so far
};

std::atomic<HandlerPair*> g_pairs{nullptr};
std::atomic<HandlerPair*> g_current{nullptr};  // null: the default writer

// Writes text (which ends with its newline) to the stream in one call and
// flushes it, so the line is complete on the descriptor when this returns
// and lines of different threads do not interleave.
void write_default(senvora::LogStream stream, const char* text, size_t len) {
    std::FILE* f = stream == senvora::LogStream::Err ? stderr : stdout;
    std::fwrite(text, 1, len, f);
    std::fflush(f);
}

// The level SENVORA_LOG names (off, error, warning, info, debug; any case),
// SENVORA_LOG_WARNING when it is unset. An unknown value keeps the default
// and says so on standard error.
int initial_level() {
    const char* value = std::getenv("SENVORA_LOG");
    if (value == nullptr || *value == '\0') return SENVORA_LOG_WARNING;
    static const char* const names[] = {"off", "error", "warning", "info", "debug"};
    for (int level = 0; level < 5; ++level) {
        const char* n = names[level];
        size_t i = 0;
        while (n[i] != '\0' && std::tolower(static_cast<unsigned char>(value[i])) == n[i]) ++i;
        if (n[i] == '\0' && value[i] == '\0') return level;
    }
    char text[256];
    int len = std::snprintf(text, sizeof text,
                            "SENVORA_LOG=%.64s is not a log level; logging warnings and errors "
                            "(set it to off, error, warning, info or debug)\n",
                            value);
    write_default(senvora::LogStream::Err, text, size_t(len) < sizeof text ? size_t(len) : sizeof text - 1);
    return SENVORA_LOG_WARNING;
}

// The interned pair for (handler, user), added when new; null when it cannot
// be allocated.
HandlerPair* intern(SenvoraLogHandler handler, void* user) {
    for (HandlerPair* p = g_pairs.load(std::memory_order_acquire); p != nullptr; p = p->next) {
        if (p->handler == handler && p->user == user) return p;
    }
    HandlerPair* p = new (std::nothrow) HandlerPair{handler, user, g_pairs.load(std::memory_order_relaxed)};
    if (p == nullptr) return nullptr;
    while (!g_pairs.compare_exchange_weak(p->next, p, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return p;
}

}  // namespace

namespace senvora {

std::atomic<int> g_log_level{initial_level()};

// Formats the line into a stack buffer (the heap for a line past 1 KiB; a
// line that cannot be allocated is written cut at 1 KiB) and passes it on:
// to the handler without its trailing newlines, or to the default writer
// with one newline added. Any thread.
void log_line(SenvoraLogLevel level, LogStream stream, const char* fmt, ...) {
    char stack[1024];
    char* text = stack;
    size_t cap = sizeof stack - 1;  // room for the newline the writer adds
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(text, cap, fmt, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    size_t len = size_t(n);
    char* heap = nullptr;
    if (len >= cap) {
        heap = static_cast<char*>(std::malloc(len + 2));
        if (heap != nullptr) {
            std::vsnprintf(heap, len + 1, fmt, again);
            text = heap;
        } else {
            len = cap - 1;
        }
    }
    va_end(again);

    HandlerPair* pair = g_current.load(std::memory_order_acquire);
    if (pair != nullptr) {
        size_t end = len;
        while (end > 0 && text[end - 1] == '\n') --end;
        text[end] = '\0';
        pair->handler(level, text, pair->user);
    } else {
        text[len] = '\n';
        write_default(stream, text, len + 1);
    }
    std::free(heap);
}

}  // namespace senvora

// Installs handler with its user pointer for every later line of the
// process; null returns to the default writer. A line being written on
// another thread while this runs may still reach the previous handler, so
// keep the previous user data alive. Any thread. When the pair cannot be
// allocated (out of memory) the previous handler stays.
void Senvora_setLogHandler(SenvoraLogHandler handler, void* user) {
    HandlerPair* pair = nullptr;
    if (handler != nullptr) {
        pair = intern(handler, user);
        if (pair == nullptr) return;
    }
    g_current.store(pair, std::memory_order_release);
}

// Returns the handler in force and its user pointer (null, null for the
// default writer). Either pointer may be null. Any thread.
void Senvora_getLogHandler(SenvoraLogHandler* handler, void** user) {
    const HandlerPair* pair = g_current.load(std::memory_order_acquire);
    if (handler != nullptr) *handler = pair != nullptr ? pair->handler : nullptr;
    if (user != nullptr) *user = pair != nullptr ? pair->user : nullptr;
}

// Sets the level above which lines are dropped (values outside OFF..DEBUG
// are clamped). Process-wide; any thread.
void Senvora_setLogLevel(SenvoraLogLevel level) {
    int l = static_cast<int>(level);
    if (l < SENVORA_LOG_OFF) l = SENVORA_LOG_OFF;
    if (l > SENVORA_LOG_DEBUG) l = SENVORA_LOG_DEBUG;
    senvora::g_log_level.store(l, std::memory_order_relaxed);
}

// Returns the level in force. Any thread.
SenvoraLogLevel Senvora_getLogLevel(void) {
    return static_cast<SenvoraLogLevel>(senvora::g_log_level.load(std::memory_order_relaxed));
}
