/* Faults from outside: the runner's control channel. A process under
 * `senvora-emu` (a shell, a test script, any program) sends one command
 * line to the runner through a Unix socket whose path the runner puts in
 * SENVORA_EMU_CTL, and the runner applies it to one of its boards through
 * the C API (senvora_emu.h):
 *
 *     senvora-emu ctl unplug 0
 *     senvora-emu ctl bulk-stall 1 3
 *
 * The protocol: the client sends the words of the command separated by
 * spaces and a newline (at most kControlLineMax bytes); the runner answers
 * one line, "ok" (followed by a space and text for commands that report
 * something) or "error: " and what went wrong, and closes the connection.
 * The commands are listed in control_help() and docs/emulator.md. */
#ifndef SENVORA_EMU_CONTROL_CHANNEL_H
#define SENVORA_EMU_CONTROL_CHANNEL_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "senvora_emu.h"

namespace senvora_emu_ctl {

/* The environment variable that tells a runner's children the socket. */
constexpr const char* kControlEnv = "SENVORA_EMU_CTL";
/* The longest command line a client may send, newline included. */
constexpr size_t kControlLineMax = 1024;

/* The commands, one per line with their arguments, for --help. */
const char* control_help();

/* The boards a control channel reaches, numbered from 0 in the order they
 * were added; a replugged board takes its old number. Guarded by the
 * server's lock. */
struct ControlBoards {
    senvora_emu* emu = nullptr;
    std::vector<senvora_emu_board*> boards;
};

/* Applies one command (its words) to the boards; returns the reply line
 * without its newline ("ok...", "error: ..."). */
std::string control_apply(ControlBoards& boards, const std::vector<std::string>& words);

/* Serves the control socket on a thread of its own until destroyed. */
class ControlServer {
public:
    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    /* Binds a socket at path (only the owner may connect) and starts
     * serving boards; false with *error set when it cannot. */
    bool start(const std::string& path, const ControlBoards& boards, std::string* error);
    const std::string& path() const { return path_; }

private:
    void serve();
    void answer(int fd);

    std::string path_;
    ControlBoards boards_;
    std::mutex mu_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

/* The client: `senvora-emu ctl WORDS...`. Sends the words to the runner named
 * by SENVORA_EMU_CTL and prints its answer. Returns the exit status: 0 for
 * "ok", 1 for an error answer or no runner, 2 for no command. */
int control_client(int argc, char** argv);

}  // namespace senvora_emu_ctl

#endif
