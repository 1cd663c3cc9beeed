// The library's one log path (internal). Every line the library writes goes
// through senvora_log: the level decides whether it is written at all, the
// installed handler (Senvora_setLogHandler) or the default writer where it
// goes. Call sites use the macros, which cost one relaxed load and one
// predictable branch when the level is disabled, so they may sit in the
// frame path.
#ifndef SENVORA_LOG_H
#define SENVORA_LOG_H

#include <atomic>

#include "SenvoraLib.h"

namespace senvora {

// Where the default writer puts a line: standard output, or standard error
// for the few lines documented there.
enum class LogStream { Out, Err };

// The enabled level (a SenvoraLogLevel); lines above it are dropped.
extern std::atomic<int> g_log_level;

// Whether lines of level are written. Any thread.
inline bool log_enabled(SenvoraLogLevel level) {
    return static_cast<int>(level) <= g_log_level.load(std::memory_order_relaxed);
}

// Formats one line (printf-style) and hands it to the handler, or writes it
// with a newline to stream and flushes it before returning. Call only when
// log_enabled(level). Any thread; reentrant; allocates only for lines longer
// than 1 KiB.
void log_line(SenvoraLogLevel level, LogStream stream, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace senvora

// One line at level (ERROR, WARNING, INFO or DEBUG), printf-style.
#define SENVORA_LOG_AT(level, ...)                                                        \
    do {                                                                                   \
        if (__builtin_expect(::senvora::log_enabled(SENVORA_LOG_##level), 0))              \
            ::senvora::log_line(SENVORA_LOG_##level, ::senvora::LogStream::Out, __VA_ARGS__); \
    } while (0)

// As SENVORA_LOG_AT, for lines whose default place is standard error.
#define SENVORA_LOG_STDERR(level, ...)                                                    \
    do {                                                                                   \
        if (__builtin_expect(::senvora::log_enabled(SENVORA_LOG_##level), 0))              \
            ::senvora::log_line(SENVORA_LOG_##level, ::senvora::LogStream::Err, __VA_ARGS__); \
    } while (0)

#define SENVORA_ERROR(...) SENVORA_LOG_AT(ERROR, __VA_ARGS__)
#define SENVORA_WARNING(...) SENVORA_LOG_AT(WARNING, __VA_ARGS__)
#define SENVORA_INFO(...) SENVORA_LOG_AT(INFO, __VA_ARGS__)
#define SENVORA_DEBUG(...) SENVORA_LOG_AT(DEBUG, __VA_ARGS__)

#endif
