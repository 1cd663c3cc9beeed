// Which hosts are this machine only. A server we ship asks for no token when
// it listens on one of them, and then accepts only requests that name one
// (so that a page elsewhere cannot reach it through a DNS name that points
// at 127.0.0.1).
#ifndef SENVORA_TOOLS_LOOPBACK_H
#define SENVORA_TOOLS_LOOPBACK_H

#include <string>

namespace tool {

// True for an address or name of this machine only: 127.0.0.0/8 in dotted
// form, ::1 (without brackets) and "localhost".
bool isLoopbackHost(const std::string& host);

// True when an HTTP Host header value is exactly a loopback host with an
// optional ":PORT": 127.0.0.0/8 or localhost, or ::1 in brackets ("[::1]",
// "[::1]:8000"). Anything else after the host (user info, a path, a second
// port) is refused.
bool loopbackHostHeader(const std::string& value);

}  // namespace tool

#endif
