// The boards of a kernel-stack test: senvora-gadget processes on dummy_hcd
// controllers, plugged, unplugged (killed, or soft-disconnected) and found
// again by serial through the camera
// library's scan, as a user's program finds a board. Every wait is bounded.
#ifndef SENVORA_TESTS_KERNEL_GADGET_PROCESS_H
#define SENVORA_TESTS_KERNEL_GADGET_PROCESS_H

#include <string>
#include <vector>

#include <sys/types.h>

namespace kernel_test {

// One senvora-gadget process serving `boards` (senvora-gadget --board
// specs) on controllers dummy_udc.first, first+1, ...
class GadgetProcess {
public:
    GadgetProcess(std::vector<std::string> boards, unsigned first_udc);
    ~GadgetProcess();  // stops the process when it still runs
    GadgetProcess(const GadgetProcess&) = delete;
    GadgetProcess& operator=(const GadgetProcess&) = delete;

    // Starts the process; false (message on stderr) when it cannot run.
    bool start();
    // SIGTERM and wait; returns its exit status (-1 when not running).
    int stop();
    // SIGKILL: the boards vanish from the bus as if their cables were pulled.
    void kill_hard();
    // The boards' soft disconnect (their pull-ups off) and their
    // reconnection (SIGUSR2, SIGHUP).
    void soft_disconnect();
    void reconnect();
    bool running() const { return pid_ > 0; }

    // The serial the gadget gives its board k (0-based) by default.
    std::string serial(unsigned k) const;

private:
    std::vector<std::string> boards_;
    unsigned first_;
    pid_t pid_ = -1;
};

// Scans until a board with this serial is listed (at most timeout_ms);
// its index for Senvora_open, or -1.
int wait_for_serial(const std::string& serial, int timeout_ms);
// Scans until no board with this serial is listed; true when it went.
bool wait_for_absence(const std::string& serial, int timeout_ms);

// The path of senvora-gadget (SENVORA_GADGET, else the build's).
std::string gadget_path();

}  // namespace kernel_test

#endif
