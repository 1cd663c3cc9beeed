// The bounds of what a client may hold of senvora-view's connection threads.
//
// cpp-httplib gives every connection a pool thread and waits for each byte
// of a request with a timeout that starts again at every byte, so clients
// that trickle their headers hold the pool. GuardedServer serves each
// connection itself, with cpp-httplib's request parsing and routing:
//
//  - a request's headers and body must arrive within kRequestReceiveTime of
//    its first byte, however they trickle in; the reply must leave within
//    kReplySendTime;
//  - one client address holds at most kConnectionsPerAddress connections at
//    once; a connection past that gets 503 and is closed at once;
//  - the last kReserveThreads of the pool are a reserve for new clients:
//    while fewer threads than that are free, a connection gets
//    kCrowdedReceiveTime for its request and is closed after its reply;
//  - connection threads run at nice kConnectionNice, below the capture
//    thread, so that no number of clients takes the capture's CPU;
//  - requests a client sends ahead (pipelining) are kept and answered in
//    order, up to kRequestsPerConnection on one connection.
#ifndef SENVORA_VIEW_CONNECTION_GUARD_H
#define SENVORA_VIEW_CONNECTION_GUARD_H

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace senvora_view {

constexpr int kPoolThreads = 96;
constexpr int kReserveThreads = 16;
constexpr int kConnectionsPerAddress = 16;
constexpr std::chrono::seconds kRequestReceiveTime{10};
constexpr std::chrono::seconds kCrowdedReceiveTime{2};
constexpr std::chrono::seconds kReplySendTime{30};
constexpr std::chrono::seconds kIdleKeepAlive{5};
constexpr int kRequestsPerConnection = 1000;
constexpr int kConnectionNice = 10;

class GuardedServer : public httplib::Server {
public:
    GuardedServer();

private:
    bool process_and_close_socket(socket_t sock) override;
    // Counts a connection from address in; false when the address already
    // holds its share. crowded is set when the reserve is reached.
    bool admit(const std::string& address, bool& crowded);
    void release(const std::string& address);

    std::mutex mutex_;
    std::map<std::string, int> perAddress_;
    int open_ = 0;
};

}  // namespace senvora_view

#endif
