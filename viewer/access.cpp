// Tokens, host checks and the control holder. See access.h.
#include "access.h"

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
