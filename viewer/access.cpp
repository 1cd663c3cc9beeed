// Tokens, host checks and the control holder. See access.h.
#include "access.h"

#include <arpa/inet.h>

#include <random>

namespace senvora_view {
namespace {
constexpr auto kHolderTimeout = std::chrono::seconds(5);
}

// Returns 64 hex digits from std::random_device (the kernel's random
// source on Linux). Any thread.
std::string makeToken() {
    std::random_device rd;  // the kernel's random source on Linux
    static const char kHex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 8; ++i) {
        unsigned v = rd();
        for (int k = 0; k < 4; ++k) {
            t += kHex[(v >> (8 * k + 4)) & 0xF];
            t += kHex[(v >> (8 * k)) & 0xF];
        }
    }
    return t;
}

// True when a equals b; the time taken does not tell where they differ.
// Any thread.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;  // the token's length is no secret
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {

// True when port is a TCP port in decimal: 1 to 5 digits, at most 65535.
bool portText(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return std::stol(port) <= 65535;
}

}  // namespace

// True when a Host header value is exactly a loopback host with an optional
// port: 127.0.0.0/8 ("127.0.0.1", "127.0.0.1:8000"), ::1 in brackets
// ("[::1]", "[::1]:8000") or localhost. Anything after the host other than
// ":PORT" (user info, a path, a second port) is refused. Any thread.
bool loopbackHostHeader(const std::string& value) {
    std::string host = value;
    bool bracketed = !host.empty() && host[0] == '[';
    if (bracketed) {
        size_t end = host.find(']');
        if (end == std::string::npos) return false;
        std::string rest = host.substr(end + 1);
        host = host.substr(1, end - 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || !portText(rest.substr(1))) return false;
        }
    } else {
        size_t colon = host.find(':');
        if (colon != std::string::npos) {
            if (!portText(host.substr(colon + 1))) return false;
            host = host.substr(0, colon);
        }
    }
    if (bracketed) {
        in6_addr a6;
        return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    if (host == "localhost") return true;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// The value of the cookie name in a Cookie header, "" when absent. Any thread.
std::string cookieValue(const std::string& header, const std::string& name) {
    size_t pos = 0;
    while (pos < header.size()) {
        while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        size_t eq = part.find('=');
        if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
        pos = end + 1;
    }
    return "";
}

bool ControlHolder::alive() const { return !holder_.empty() && Clock::now() - lastSeen_ < kHolderTimeout; }

// Keeps the holder's control alive while its page polls. Any thread.
void ControlHolder::seen(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client.empty() && client == holder_) lastSeen_ = Clock::now();
}

// True when client holds control; a client asking while nobody alive holds
// it takes it. An empty client never controls. Any thread.
bool ControlHolder::mayControl(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client.empty()) return false;
    if (!alive()) holder_ = client;
    if (holder_ == client) lastSeen_ = Clock::now();
    return holder_ == client;
}

// Gives control to client (the "Take control" button). Any thread.
void ControlHolder::take(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    holder_ = client;
    lastSeen_ = Clock::now();
}

// The live holder, or "" when nobody holds control. Any thread.
std::string ControlHolder::holder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive() ? holder_ : std::string();
}

}  // namespace senvora_view
