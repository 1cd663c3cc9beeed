/* The runner's control channel: the command table, the socket server and
 * the client; see control_channel.h. */
#include "control_channel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace senvora_emu_ctl {

namespace {

/* The arguments of a command after its board, as numbers. */
struct Args {
    // The words after BOARD in order, so the third word of the line is v[0]. control_apply() has
    // checked each against -1 to 4294967295 before an action sees it.
    std::vector<double> v;
    /* Argument i, or def when it was not given. */
    double at(size_t i, double def) const { return i < v.size() ? v[i] : def; }
};

using Action = std::string (*)(ControlBoards&, size_t board, const Args&);

// A row works in one of two ways. With act set, control_apply() calls it and kind is not used.
// With act null, kind goes to the bulk or the stream fault call, and the name decides which (see
// is_bulk()).
struct Command {
    const char* name;
    const char* args;  /* after BOARD, for the help */
    size_t min_args, max_args;
    Action act;
    const char* what;
    uint32_t kind;     /* the fault kind of bulk and stream fault commands */
};

// Turns a C API return code into a reply. Any code but 0 gives the same text, so what has to fit
// every way the call can fail.
std::string status(int rc, const char* what)
{
    return rc == 0 ? "ok" : std::string("error: ") + what;
}

std::string act_unplug(ControlBoards& b, size_t k, const Args&)
{
    return status(senvora_emu_board_unplug(b.boards[k]), "the board is unplugged already (replug it first)");
}

std::string act_replug(ControlBoards& b, size_t k, const Args&)
{
    senvora_emu_board* fresh = senvora_emu_board_replug(b.emu, b.boards[k]);
    // On failure the slot keeps its old pointer, so the board number stays usable.
    if (!fresh)
        return "error: the board is plugged in (unplug it first)";
    // The new pointer takes over the old number; without this, later commands for the board would
    // still go to the handle from before the replug.
    b.boards[k] = fresh;
    return "ok";
}

std::string act_trigger(ControlBoards& b, size_t k, const Args&)
{
    return status(senvora_emu_board_trigger(b.boards[k]), "the board is unplugged");
}

std::string act_stall(ControlBoards& b, size_t k, const Args& a)
{
    // A REQ that was not given is passed as -1, as in hold and short.
    senvora_emu_board_stall_control(b.boards[k], uint32_t(a.at(0, 1)), int32_t(a.at(1, -1)));
    return "ok";
}

std::string act_hold(ControlBoards& b, size_t k, const Args& a)
{
    senvora_emu_board_hold_control(b.boards[k], uint32_t(a.at(0, 1)), int32_t(a.at(1, -1)));
    return "ok";
}

std::string act_short(ControlBoards& b, size_t k, const Args& a)
{
    // LEN comes first on the command line but last in the call: "short 0 8 2" gives v = {8, 2}, so
    // count 2, request -1, length 8.
    senvora_emu_board_short_control(b.boards[k], uint32_t(a.at(1, 1)), int32_t(a.at(2, -1)), uint32_t(a.at(0, 0)));
    return "ok";
}

std::string act_i2c(ControlBoards& b, size_t k, const Args& a)
{
    // With S alone the status is set without an address. Otherwise "i2c-status 0 1 0x36" gives v =
    // {1, 54}: address 54, register -1 because REG is missing, status 1.
    if (a.v.size() == 1)
        senvora_emu_board_set_i2c_status(b.boards[k], uint8_t(a.at(0, 0)));
    else
        senvora_emu_board_set_i2c_status_at(b.boards[k], uint8_t(a.at(1, 0)), int32_t(a.at(2, -1)),
                                            uint8_t(a.at(0, 0)));
    return "ok";
}

std::string act_access(ControlBoards& b, size_t k, const Args& a)
{
    // Any number but 0 counts as 1 here.
    return status(senvora_emu_board_set_access(b.boards[k], a.at(0, 1) != 0), "the board is unplugged");
}

std::string act_fps(ControlBoards& b, size_t k, const Args& a)
{
    // The rate stays a double, so fractions such as 29.97 reach the board. The range check in
    // control_apply() lets -1 through, so a negative rate is refused only if this call returns
    // non-zero.
    return status(senvora_emu_board_set_fps(b.boards[k], a.at(0, 0)), "the rate must be 0 or more");
}

std::string act_state(ControlBoards& b, size_t k, const Args&)
{
    senvora_emu_stream_state s;
    senvora_emu_board_stream_state(b.boards[k], &s);
    char line[320];
    // The client cuts off "ok " and prints the rest. With 32-bit values for %u and 64-bit ones for
    // %llu the line is at most 236 characters, so it fits. The casts make the arguments match %llu
    // whatever integer type the fields have.
    snprintf(line, sizeof line,
             "ok streaming=%u trigger_mode=%u frames_sent=%llu bytes_sent=%llu frames_dropped=%llu "
             "urbs_pending=%u urbs_completed=%llu triggers_pending=%u",
             s.streaming, s.trigger_mode, (unsigned long long)s.frames_sent, (unsigned long long)s.bytes_sent,
             (unsigned long long)s.frames_dropped, s.urbs_pending, (unsigned long long)s.urbs_completed,
             s.triggers_pending);
    return line;
}

// Both the lookup in control_apply() and the help text walk this table, so a new row shows up in
// both. min_args and max_args count the words after BOARD. Names must be unique, since the lookup
// keeps the last match.
const Command kCommands[] = {
    {"unplug", "", 0, 0, act_unplug, "the board leaves the bus (programs see it gone)", 0},
    {"replug", "", 0, 0, act_replug, "an unplugged board comes back, powered up anew", 0},
    {"trigger", "", 0, 0, act_trigger, "an external trigger (one frame in trigger mode)", 0},
    {"stall", "[N [REQ]]", 0, 2, act_stall, "the next N (1) control transfers (of request REQ) stall", 0},
    {"hold", "[N [REQ]]", 0, 2, act_hold, "the next N (1) control transfers get no answer (time out)", 0},
    {"short", "LEN [N [REQ]]", 1, 3, act_short, "the next N (1) control reads return at most LEN bytes", 0},
    {"i2c-status", "S [ADDR [REG]]", 1, 3, act_i2c,
     "register reads reply status S (of ADDR, REG only); 0 clears", 0},
    {"access", "0|1", 1, 1, act_access, "0: opening the board fails with an access error; 1: allowed", 0},
    {"fps", "RATE", 1, 1, act_fps, "the board's frame rate (0: as fast as the host reads)", 0},
    {"state", "", 0, 0, act_state, "prints the stream state (frames and bytes sent, losses, ...)", 0},
    {"bulk-hold", "MS", 1, 1, nullptr, "nothing is sent for MS milliseconds (transfers time out)",
     SENVORA_EMU_BULK_HOLD},
    {"bulk-zero", "[N]", 0, 1, nullptr, "the next N (1) bulk transfers complete with 0 bytes",
     SENVORA_EMU_BULK_ZERO_LENGTH},
    {"bulk-short", "LEN [N]", 1, 2, nullptr, "the next N (1) bulk transfers complete after LEN bytes",
     SENVORA_EMU_BULK_SHORT},
    {"bulk-stall", "[N]", 0, 1, nullptr, "the next N (1) bulk transfers stall", SENVORA_EMU_BULK_STALL},
    {"counter-gap", "FROM [COUNT [P]]", 1, 3, nullptr, "marker counter skips P (1) values before the frames",
     SENVORA_EMU_STREAM_COUNTER_GAP},
    {"truncate", "FROM [COUNT [P]]", 1, 3, nullptr, "the frames carry P (1) bytes fewer",
     SENVORA_EMU_STREAM_TRUNCATE},
    {"oversize", "FROM [COUNT [P]]", 1, 3, nullptr, "the frames carry P (1) bytes more",
     SENVORA_EMU_STREAM_OVERSIZE},
    {"misframe", "FROM [COUNT [P]]", 1, 3, nullptr, "misaligned marker / no end-of-frame bit",
     SENVORA_EMU_STREAM_MISFRAME},
    {"jpeg-no-soi", "FROM [COUNT]", 1, 2, nullptr, "JPEG frames without their start marker",
     SENVORA_EMU_STREAM_JPEG_NO_SOI},
    {"jpeg-no-eoi", "FROM [COUNT]", 1, 2, nullptr, "JPEG frames without their end marker",
     SENVORA_EMU_STREAM_JPEG_NO_EOI},
    {"no-toggle", "FROM [COUNT]", 1, 2, nullptr, "header: the frames keep the previous frame id",
     SENVORA_EMU_STREAM_NO_TOGGLE},
    {"zero-length", "FROM [COUNT]", 1, 2, nullptr, "a zero-length packet after each of the frames",
     SENVORA_EMU_STREAM_ZERO_LENGTH},
    {"short-transfer", "FROM [COUNT [P]]", 1, 3, nullptr, "a transfer ends early inside the frames",
     SENVORA_EMU_STREAM_SHORT_TRANSFER},
};

// Chooses the C API call for rows without an action, so a new bulk fault needs a name that begins
// with "bulk-", or its kind would be passed to the stream fault call.
bool is_bulk(const Command& c) { return strncmp(c.name, "bulk-", 5) == 0; }

/* A number argument: integers in C notation (0x.. allowed) or a decimal
 * rate; false for anything else. */
bool parse_number(const std::string& s, double* out)
{
    // The empty string has to be refused here: strtoll would convert nothing, leave end on the
    // terminator and so make it pass as 0.
    if (s.empty() || s.size() > 32)
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    // Base 0 takes the notation from the prefix: "0x36" is 54 and "010" is octal 8.
    const long long v = strtoll(s.c_str(), &end, 0);
    if (!errno && *end == 0) {
        *out = double(v);
        return true;
    }
    // Reached when strtoll stopped early, as at the point of "29.97", or overflowed. In the second
    // case errno is still set from before, so an integer beyond long long is refused even though
    // strtod can read it.
    const double d = strtod(s.c_str(), &end);
    if (*end || errno)
        return false;
    *out = d;
    return true;
}

/* Writes all of buf; false on failure. */
bool write_all(int fd, const char* buf, size_t len)
{
    while (len) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE could end the whole runner.
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= size_t(n);
    }
    return true;
}

/* Reads one line (without its newline) of at most max bytes, waiting at
 * most timeout_ms in all; false when it does not come. */
bool read_line(int fd, std::string* line, size_t max, int timeout_ms)
{
    line->clear();
    char buf[256];
    // Ends once more than max bytes have come without a newline, which bounds the memory one peer
    // can take up.
    while (line->size() <= max) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the peer closed its end; what came before without a newline is not taken as a
        // line.
        if (n <= 0)
            return false;
        line->append(buf, size_t(n));
        const size_t nl = line->find('\n');
        if (nl != std::string::npos) {
            // Bytes after the first newline are dropped, so a connection carries one line only.
            line->resize(nl);
            // max counts the newline: with 1024, a newline at index 1023 is accepted and one at
            // index 1024 is refused.
            return nl < max;
        }
    }
    return false;
}

}  // namespace

/* The command list for the runner's help. */
const char* control_help()
{
    // Built on the first call and kept until the program ends, so the returned pointer stays valid
    // and callers must not free it.
    static const std::string text = [] {
        std::string t;
        for (const Command& c : kCommands) {
            char line[200];
            snprintf(line, sizeof line, "  %-15s BOARD %-16s %s\n", c.name, c.args, c.what);
            t += line;
        }
        return t;
    }();
    return text.c_str();
}

/* Looks up the command and its board, checks the arguments, applies it. */
std::string control_apply(ControlBoards& b, const std::vector<std::string>& words)
{
    // Also the result of a line that holds nothing but spaces.
    if (words.empty())
        return "error: no command (see senvora-emu --help)";
    const Command* cmd = nullptr;
    for (const Command& c : kCommands)
        if (words[0] == c.name)
            cmd = &c;
    if (!cmd)
        return "error: unknown command '" + words[0].substr(0, 64) + "' (see senvora-emu --help)";
    double board = 0;
    // The round trip through size_t refuses fractions: 1.5 becomes 1, which differs.
    if (words.size() < 2 || !parse_number(words[1], &board) || board < 0 || board != double(size_t(board)))
        return std::string("error: ") + cmd->name + " needs a board number (0 for the first --board)";
    if (size_t(board) >= b.boards.size())
        return "error: there is no board " + words[1] + " (the runner has " + std::to_string(b.boards.size()) +
               ")";
    // A null entry keeps its number, so the boards after it are not renumbered. It must be caught
    // here, before the pointer goes to the C API.
    if (!b.boards[size_t(board)])
        return "error: board " + words[1] + " replays a recording and takes no commands";
    Args a;
    for (size_t i = 2; i < words.size(); ++i) {
        double v;
        // One range serves all commands: the upper end is the largest uint32_t, and -1 lets a user
        // write out the value that REQ, ADDR and REG handling uses for "not given".
        if (!parse_number(words[i], &v) || v < -1 || v > 4294967295.0)
            return "error: bad number '" + words[i].substr(0, 64) + "' for " + cmd->name;
        a.v.push_back(v);
    }
    // After this check, at(0) of a command with min_args 1 cannot fall back to its default.
    if (a.v.size() < cmd->min_args || a.v.size() > cmd->max_args)
        return std::string("error: usage: ") + cmd->name + " BOARD " + cmd->args;
    senvora_emu_board* bd = b.boards[size_t(board)];
    if (cmd->act)
        return cmd->act(b, size_t(board), a);
    if (is_bulk(*cmd)) {
        // The call takes kind, count, value, and the words map to them in three ways. MS is a
        // value with count 0; "bulk-short 0 512 3" is count 3, value 512; the others have only a
        // count, 1 by default.
        if (cmd->kind == SENVORA_EMU_BULK_HOLD)
            senvora_emu_board_bulk_fault(bd, cmd->kind, 0, uint32_t(a.at(0, 0)));
        else if (cmd->kind == SENVORA_EMU_BULK_SHORT)
            senvora_emu_board_bulk_fault(bd, cmd->kind, uint32_t(a.at(1, 1)), uint32_t(a.at(0, 0)));
        else
            senvora_emu_board_bulk_fault(bd, cmd->kind, uint32_t(a.at(0, 1)), 0);
        return "ok";
    }
    // "counter-gap 0 100 2" becomes FROM 100, COUNT 2, and P is passed as 0 because it was not
    // given.
    senvora_emu_board_stream_fault(bd, cmd->kind, uint64_t(a.at(0, 0)), uint32_t(a.at(1, 1)), uint32_t(a.at(2, 0)));
    return "ok";
}

ControlServer::~ControlServer()
{
    // Not joinable when start() was never called or failed; then there is only cleanup to do.
    if (thread_.joinable()) {
        const char c = 0;
        (void)!write(stop_pipe_[1], &c, 1);
        // The byte in the pipe wakes the poll() in serve(). The join has to come before the closes
        // below, since the thread uses these descriptors; a command being answered is finished
        // first.
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
    // path_ is set only after bind and listen succeeded, so a failed start() does not remove a
    // socket file that may belong to another runner.
    if (!path_.empty())
        unlink(path_.c_str());
}

/* Binds and listens (mode 0600: only this user's programs), then serves on
 * a thread. */
bool ControlServer::start(const std::string& path, const ControlBoards& boards, std::string* error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the memcpy below copies along.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "the control socket's path is too long: " + path;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The failure returns close nothing themselves; the destructor closes whichever descriptors
    // are not -1.
    if (listen_fd_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        *error = std::string("cannot make the control socket: ") + strerror(errno);
        return false;
    }
    // The socket file gets its permissions from the mask at bind time, so no moment exists when
    // others could connect. The mask belongs to the whole process and is therefore put back right
    // after.
    const mode_t old = umask(077);
    const int rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(listen_fd_, 8) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        return false;
    }
    path_ = path;
    // The server works on its own copy: a replug changes the pointer here, while the caller's
    // struct keeps the old one.
    boards_ = boards;
    // Must stay last: the thread reads listen_fd_, stop_pipe_ and boards_, which are filled in
    // above without the lock.
    thread_ = std::thread(&ControlServer::serve, this);
    return true;
}

/* Accepts one connection at a time until the stop pipe is written. */
void ControlServer::serve()
{
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the listening socket, so waiting clients cannot put off the stop.
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Runs on this thread, so a slow client holds up the next ones, which wait in the listen
        // queue.
        answer(fd);
        close(fd);
    }
}

/* One command: a line within kControlLineMax bytes and 2 s, one answer. */
void ControlServer::answer(int fd)
{
    std::string line;
    std::string reply;
    // Read before mu_ is taken, so the lock is not held while waiting for a client.
    if (!read_line(fd, &line, kControlLineMax, 2000)) {
        reply = "error: send one command line of at most " + std::to_string(kControlLineMax) +
                " bytes, ending with a newline";
    } else {
        std::vector<std::string> words;
        size_t pos = 0;
        while (pos < line.size()) {
            const size_t end = line.find(' ', pos);
            const std::string w = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            // Repeated spaces give empty pieces, which are skipped: "stall  0" is still two words.
            if (!w.empty())
                words.push_back(w);
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        std::lock_guard<std::mutex> lock(mu_);
        reply = control_apply(boards_, words);
    }
    reply += '\n';
    // The result is not used: the command has been applied by now, whether or not the client still
    // listens.
    write_all(fd, reply.data(), reply.size());
}

/* senvora-emu ctl WORDS...: see the header. */
int control_client(int argc, char** argv)
{
    // argv starts at the command word here, not at a program name. Status 2 stands for a mistake
    // in the call, 1 for trouble reaching the runner or an error reply.
    if (argc < 1) {
        fprintf(stderr, "senvora-emu ctl: no command given; usage: senvora-emu ctl COMMAND BOARD [ARGS] "
                        "(see senvora-emu --help)\n");
        return 2;
    }
    const char* path = getenv(kControlEnv);
    if (!path || !*path) {
        fprintf(stderr, "senvora-emu ctl: %s is not set: run this from a program that senvora-emu started\n",
                kControlEnv);
        return 1;
    }
    std::string line;
    for (int i = 0; i < argc; ++i) {
        // A space would make the runner see two words, and a newline would end the command early.
        if (strchr(argv[i], ' ') || strchr(argv[i], '\n')) {
            fprintf(stderr, "senvora-emu ctl: bad argument '%s': no spaces or newlines\n", argv[i]);
            return 2;
        }
        line += (i ? " " : "") + std::string(argv[i]);
    }
    line += '\n';
    // Counts the newline just added, as read_line() does on the other side: 1023 bytes of words
    // still pass.
    if (line.size() > kControlLineMax) {
        fprintf(stderr, "senvora-emu ctl: the command is longer than %zu bytes\n", kControlLineMax);
        return 2;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which the strcpy below relies on.
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "senvora-emu ctl: %s is too long a socket path\n", kControlEnv);
        return 1;
    }
    strcpy(addr.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "senvora-emu ctl: cannot reach the runner at %s (%s): has it ended?\n", path,
                strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    std::string reply;
    // Waits 10 s, longer than the 2 s for which the runner may itself be waiting on another
    // client.
    const bool ok = write_all(fd, line.data(), line.size()) && read_line(fd, &reply, 4096, 10000);
    close(fd);
    if (!ok) {
        fprintf(stderr, "senvora-emu ctl: the runner at %s did not answer\n", path);
        return 1;
    }
    // A bare "ok" prints nothing; for "ok streaming=1 ..." the first 3 characters are skipped and
    // the rest goes to stdout.
    if (reply.compare(0, 2, "ok") == 0) {
        if (reply.size() > 3)
            printf("%s\n", reply.c_str() + 3);
        return 0;
    }
    fprintf(stderr, "senvora-emu ctl: %s\n", reply.c_str());
    return 1;
}

}  // namespace senvora_emu_ctl
