// The loopback rule. See loopback.h.
#include "loopback.h"

#include <arpa/inet.h>

namespace tool {
namespace {

// True for a dotted IPv4 address in 127.0.0.0/8.
bool loopbackV4(const std::string& text) {
    in_addr a4;
    return inet_pton(AF_INET, text.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// True for the IPv6 loopback address in any of its spellings.
bool loopbackV6(const std::string& text) {
    in6_addr a6;
    return inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// True when port is a TCP port in decimal: 1 to 5 digits, at most 65535.
bool portText(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return std::stol(port) <= 65535;
}

}  // namespace

// See the header. Any thread.
bool isLoopbackHost(const std::string& host) { return host == "localhost" || loopbackV4(host) || loopbackV6(host); }

// See the header. Any thread.
bool loopbackHostHeader(const std::string& value) {
    if (!value.empty() && value[0] == '[') {
        size_t end = value.find(']');
        if (end == std::string::npos) return false;
        std::string rest = value.substr(end + 1);
        if (!rest.empty() && (rest[0] != ':' || !portText(rest.substr(1)))) return false;
        return loopbackV6(value.substr(1, end - 1));
    }
    std::string host = value;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        if (!portText(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    return host == "localhost" || loopbackV4(host);
}

}  // namespace tool
