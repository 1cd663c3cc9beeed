// Gadget processes and bus look-ups of the kernel-stack tests.
#include "gadget_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SenvoraLib.h"
#include "emu_api.h"

// Runs board-emulating child processes and watches the bus for their serial numbers. A test starts
// a process, derives a board's serial from its spec and controller number, then polls the
// library's scan until that serial appears or goes. The child's pid is the state the control calls
// share: it is positive from a successful start until the child has been reaped, and signals are
// sent only while it is.
extern char** environ;

namespace kernel_test {

namespace {

// The serial numbers the library lists now.
std::vector<std::string> listed_serials(std::vector<int>* indices)
{
    SenvoraIndexinfo info[32] = {};
    const Uint32 n = Senvora_scan(info);
    std::vector<std::string> out;
    // The second bound keeps the loop inside the array whatever count the scan returns.
    for (Uint32 i = 0; i < n && i < 32; i++) {
        // A serial may fill all 16 bytes with no terminator, hence the bounded length.
        out.emplace_back(reinterpret_cast<const char*>(info[i].u8SerialNum),
                         strnlen(reinterpret_cast<const char*>(info[i].u8SerialNum), 16));
        if (indices) indices->push_back(info[i].u8UsbIndex);
    }
    return out;
}

}  // namespace

std::string gadget_path()
{
    const char* p = getenv("SENVORA_GADGET");
    return p && *p ? p : SENVORA_GADGET_PATH;
}

GadgetProcess::GadgetProcess(std::vector<std::string> boards, unsigned first_udc)
    : boards_(std::move(boards)), first_(first_udc)
{
}

GadgetProcess::~GadgetProcess()
{
    if (pid_ > 0) stop();
}

bool GadgetProcess::start()
{
    const std::string path = gadget_path();
    std::vector<std::string> args = {path, "--udc-first", std::to_string(first_)};
    for (const std::string& b : boards_) {
        args.push_back("--board");
        args.push_back(b);
    }
    std::vector<char*> argv;
    // These pointers refer into args, which must not change or go away before the spawn.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (r != 0) {
        // posix_spawn returns the error number itself, so errno is not consulted.
        fprintf(stderr, "cannot run %s: %s\n", path.c_str(), strerror(r));
        return false;
    }
    pid_ = pid;
    return true;
}

int GadgetProcess::stop()
{
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    // Bounded: a gadget that does not stop in 10 s is killed.
    for (int i = 0; i < 1000; i++) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            // Death by signal is reported shell style: SIGTERM, 15, gives 143.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_hard();
    return -1;
}

void GadgetProcess::kill_hard()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    // Reaping leaves no zombie, and clearing the pid afterwards stops later calls from signalling
    // a reused one.
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

void GadgetProcess::soft_disconnect()
{
    if (pid_ > 0) kill(pid_, SIGUSR2);
}

void GadgetProcess::reconnect()
{
    if (pid_ > 0) kill(pid_, SIGHUP);
}

std::string GadgetProcess::serial(unsigned k) const
{
    senvora_emu_board_config cfg;
    const std::string& spec = boards_.at(k);
    // The text before the first comma selects the config; without a comma the whole spec is used.
    senvora_emu_board_config_init(&cfg, spec.substr(0, spec.find(',')).c_str());
    char s[16];
    memcpy(s, cfg.serial, 16);
    // With first_ 0, board 0 ends in '1' and board 8 in '9'; board 9 wraps to '1' again.
    s[15] = char('1' + (first_ + k) % 9);  // as senvora-gadget numbers its boards
    return std::string(s, strnlen(s, 16));
}

int wait_for_serial(const std::string& serial, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The body runs before the deadline is checked, so even a zero timeout scans once.
    do {
        std::vector<int> idx;
        const std::vector<std::string> s = listed_serials(&idx);
        for (size_t i = 0; i < s.size(); i++)
            if (s[i] == serial) return idx[i];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

bool wait_for_absence(const std::string& serial, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        bool seen = false;
        for (const std::string& s : listed_serials(nullptr)) seen = seen || s == serial;
        if (!seen) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace kernel_test
