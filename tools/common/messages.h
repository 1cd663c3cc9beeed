// The one way the command-line programs (senvora-capture, senvora-view) tell
// the user what went wrong: "PROGRAM: message" on standard error.
#ifndef SENVORA_TOOLS_MESSAGES_H
#define SENVORA_TOOLS_MESSAGES_H

namespace tool {

// Names the program that fail() speaks for ("senvora-capture"); the name
// must live as long as the program. Call once in main, before any message.
void setProgramName(const char* name);

// The name given to setProgramName ("senvora" before it is called).
const char* programName();

// Prints "PROGRAM: <message>" and a newline on standard error.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tool

#endif
