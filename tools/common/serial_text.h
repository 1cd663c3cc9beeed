// A board's 16 serial-number bytes as people read and type them, and as
// part of the names of the files made from its frames.
#ifndef SENVORA_TOOLS_SERIAL_TEXT_H
#define SENVORA_TOOLS_SERIAL_TEXT_H

#include <string>

#include "SenvoraLib.h"

namespace tool {

// The 16 bytes as 32 lower-case hex digits.
std::string serialHex(const Uint8* s);

// The serial number for people: the text when the bytes are printable
// (trailing NUL, 0xFF and blanks dropped), otherwise 32 hex digits; "" when
// all bytes are zero (the board's user data could not be read).
std::string serialText(const Uint8* s);

// True when text names the board of serial bytes s: its text form, or its
// 32 hex digits in any case. An unreadable serial matches nothing.
bool serialMatches(const std::string& text, const Uint8* s);

// A text the board gave (its serial) made safe as one part of a file name:
// letters, digits, '-' and '_' stay, every other byte (so '/' and NUL)
// becomes '_'. With keepInnerDots (the capture tool's output patterns) a
// '.' stays too unless only dots precede it, so the part is never ".", ".."
// or a hidden name. Either way a board cannot steer a name out of its
// directory. Empty for an empty text: the caller decides what stands in.
std::string serialFileName(const std::string& text, bool keepInnerDots = false);

}  // namespace tool

#endif
