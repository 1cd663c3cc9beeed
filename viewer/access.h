// Who may use the server, and which browser holds control.
//
// Served on loopback, the page needs no token; requests must then name a
// loopback host (so that a web page elsewhere cannot reach the server through
// a DNS name that points at 127.0.0.1). Served on any other address, every
// request must carry the access token printed at start: in the query
// (?token=), in the X-Senvora-Token header, or in the cookie the page gets
// when it is opened with the token. Requests that change anything must carry
// the X-Senvora-Request header, which a page of another site cannot send
// without the server's consent (it gives none).
#ifndef SENVORA_VIEW_ACCESS_H
#define SENVORA_VIEW_ACCESS_H

#include <chrono>
#include <mutex>
#include <string>

#include "loopback.h"

namespace senvora_view {

// A random token of 64 hex digits (256 bits) from the system's random source.
std::string makeToken();

// Compares in time independent of where the texts differ.
bool sameSecret(const std::string& a, const std::string& b);

// True when the Host header value names a loopback host (127.x, [::1],
// localhost): the tools' shared loopback rule.
using tool::loopbackHostHeader;

// The value of cookie name in a Cookie header, or "".
std::string cookieValue(const std::string& header, const std::string& name);

// The browser that holds control: any browser may take it; it is released
// when its holder has not been heard from for a few seconds.
class ControlHolder {
public:
    // Notes that client is alive (its page polls).
    void seen(const std::string& client);
    // True when client holds control, taking it when nobody (alive) does.
    bool mayControl(const std::string& client);
    // Gives control to client.
    void take(const std::string& client);
    // "" when nobody holds control.
    std::string holder();

private:
    using Clock = std::chrono::steady_clock;
    bool alive() const;
    std::mutex mutex_;
    std::string holder_;
    Clock::time_point lastSeen_{};
};

}  // namespace senvora_view

#endif
