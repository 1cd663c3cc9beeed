// Connections of senvora-view under a bound. See connection_guard.h.
#include "connection_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace senvora_view {
namespace {

using Clock = std::chrono::steady_clock;

// The address and port of a socket address, as text.
void addressText(const sockaddr_storage& a, std::string& ip, int& port) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const sockaddr_in* s = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
        port = ntohs(s->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const sockaddr_in6* s = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
        port = ntohs(s->sin6_port);
    } else {
        port = 0;
    }
    ip = buf;
}

// One connection's bytes: reads are buffered (so that requests sent ahead
// stay for the next round) and wait no later than the request's receive
// deadline; writes no later than its send deadline. One thread.
class BoundedStream : public httplib::Stream {
public:
    explicit BoundedStream(int fd) : fd_(fd) {}

    // Starts a request: its bytes must have arrived by receive, its reply
    // left by send.
    void startRequest(Clock::time_point receive, Clock::time_point send) {
        receiveBy_ = receive;
        sendBy_ = send;
    }

    // Waits until idle passes for the first byte of the next request (a
    // byte kept from before counts at once). False when none came, the peer
    // closed, or the server stops (checked every 100 ms through running).
    template <typename Running>
    bool waitForRequest(std::chrono::milliseconds idle, Running running) {
        if (begin_ < end_) return true;
        Clock::time_point until = Clock::now() + idle;
        while (running()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            if (waitFor(POLLIN, Clock::now() + std::chrono::milliseconds(std::min<long long>(left, 100))))
                return fill() > 0;
        }
        return false;
    }

    bool is_readable() const override { return begin_ < end_ || waitFor(POLLIN, receiveBy_); }
    bool is_writable() const override { return waitFor(POLLOUT, sendBy_); }

    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_ && fill() <= 0) return -1;
        size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buf_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!waitFor(POLLOUT, sendBy_)) return -1;
        ssize_t n;
        do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) addressText(a, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) addressText(a, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    // True when fd_ is ready for events before deadline.
    bool waitFor(short events, Clock::time_point deadline) const {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0) left = 0;
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    }

    // Reads what has come into the empty buffer, waiting until the receive
    // deadline. Returns the bytes read, 0 at the peer's end, -1 on timeout
    // or error.
    ssize_t fill() {
        begin_ = end_ = 0;
        if (!waitFor(POLLIN, receiveBy_)) return -1;
        ssize_t n;
        do n = ::recv(fd_, buf_, sizeof buf_, 0);
        while (n < 0 && errno == EINTR);
        if (n > 0) end_ = static_cast<size_t>(n);
        return n;
    }

    int fd_;
    char buf_[16 * 1024];
    size_t begin_ = 0, end_ = 0;
    Clock::time_point receiveBy_ = Clock::now() + kRequestReceiveTime;
    Clock::time_point sendBy_ = Clock::now() + kReplySendTime;
};

// The reply to a connection past its address's share.
std::string busyReply() {
    const std::string body =
        "senvora-view: too many connections from your address at once; close some and try again.\n";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

GuardedServer::GuardedServer() {
    new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
}

// See the header. The pool's thread count is the whole; what is left over
// the reserve decides "crowded". Any thread.
bool GuardedServer::admit(const std::string& address, bool& crowded) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& n = perAddress_[address];
    if (n >= kConnectionsPerAddress) {
        if (n == 0) perAddress_.erase(address);
        return false;
    }
    ++n;
    ++open_;
    crowded = open_ > kPoolThreads - kReserveThreads;
    return true;
}

void GuardedServer::release(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
    --open_;
}

// Serves one connection on a pool thread: admission, then requests in
// order under the receive and send deadlines, then the close.
bool GuardedServer::process_and_close_socket(socket_t sock) {
    // Below the capture thread: clients, however many, never take its CPU.
    static thread_local bool lowered = false;
    if (!lowered) {
        lowered = true;
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kConnectionNice);
    }
    BoundedStream strm(sock);
    std::string address;
    int port = 0;
    strm.get_remote_ip_and_port(address, port);
    bool crowded = false;
    bool ok = false;
    if (!admit(address, crowded)) {
        strm.startRequest(Clock::now(), Clock::now() + std::chrono::seconds(1));
        std::string reply = busyReply();
        strm.write(reply.data(), reply.size());
    } else {
        auto running = [this] { return svr_sock_ != INVALID_SOCKET; };
        for (int count = 0; count < kRequestsPerConnection && running(); ++count) {
            if (!strm.waitForRequest(kIdleKeepAlive, running)) break;
            Clock::time_point now = Clock::now();
            strm.startRequest(now + (crowded ? kCrowdedReceiveTime : kRequestReceiveTime), now + kReplySendTime);
            bool closed = false;
            ok = process_request(strm, crowded || count + 1 == kRequestsPerConnection, closed, nullptr);
            if (!ok || closed || crowded) break;
        }
        release(address);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace senvora_view
