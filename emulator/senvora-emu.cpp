/* senvora-emu: serves emulated camera boards and runs a command that sees
 * them as attached USB devices.
 *
 *   senvora-emu [--board PRESET[,key=value...]]... [--fps N] [--source S]
 *               [--serial TEXT] [--usbfs-memory-mb N] -- COMMAND ARGS...
 *   senvora-emu ctl COMMAND BOARD [ARGS...]   (from under a runner)
 *
 * Returns the command's exit status (128 + signal when it was killed), 2 for
 * bad arguments and 1 when the bus cannot be created or the command not run.
 * SIGINT, SIGTERM and SIGHUP go on to the command; one that has not ended 10
 * seconds after the first of them, or at the second, is killed. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control_channel.h"
#include "senvora_emu.h"

namespace {

const char kHelp[] =
    "Usage: senvora-emu [OPTIONS] -- COMMAND [ARGS...]\n"
    "\n"
    "Puts emulated camera boards on an emulated USB bus and runs COMMAND so\n"
    "that libusb in it (and in its children) sees them. Exits with COMMAND's\n"
    "exit status. SIGINT, SIGTERM and SIGHUP go on to COMMAND; a COMMAND that\n"
    "has not ended 10 seconds after the first of them, or at the second, is\n"
    "killed.\n"
    "\n"
    "Options:\n"
    "  --board PRESET[,key=value...]  add a board (repeatable; default: one usb2)\n"
    "        presets: usb2 (USB 2, entry 1), usb2b (USB 2, entry 2, older\n"
    "        firmware and CPLD), usb3 (USB 3, header framing), usb3m (USB 3,\n"
    "        marker framing)\n"
    "        keys: vid pid bcd_device bcd_usb speed(5000|480) bus serial\n"
    "        fw(major.minor) cpld(0|1) cpld_version cpld_date(yy-mm-dd)\n"
    "        sensor(addr[/bits][:addr[/bits]]...) framing(marker|header)\n"
    "        source(pattern|jpeg|stats) format(raw|rgb|yuv|jpg|mon|raw_d|mon_d)\n"
    "        width height pixel_bytes fps link(none|usb2|usb3: the link's\n"
    "        throughput, about 40 or 400 MB/s; default none)\n"
    "  --board replay=FILE[,fps=0]  a board that replays a recording (senvora-capture\n"
    "        --record FILE): its descriptors, answers and transfers, at their\n"
    "        recorded times (fps=0: as fast as the host reads)\n"
    "  --fps N          frame rate of every board (0: as fast as the host reads)\n"
    "  --source S       frame source of every board: pattern, jpeg or stats\n"
    "  --serial TEXT    serial number (last 16 bytes of the user data); board k\n"
    "                   after the first gets TEXT with k appended\n"
    "  --usbfs-memory-mb N  the bus's usbfs memory limit in MiB, as the kernel's\n"
    "                   usbcore.usbfs_memory_mb (default 16; 0: no limit)\n"
    "  --help           this text\n"
    "\n"
    "Example: senvora-emu --board usb2 --board usb3,width=1280,height=720 -- ./capture_demo\n"
    "\n"
    "Faults from outside: COMMAND and the programs it starts find the runner\n"
    "through SENVORA_EMU_CTL and may run\n"
    "  senvora-emu ctl COMMAND BOARD [ARGS...]\n"
    "BOARD is the board's number, 0 for the first --board. It exits with 0 when\n"
    "the runner applied the command, 1 when it refused it (the reason on\n"
    "standard error) or cannot be reached, 2 for a bad command line. FROM is a\n"
    "frame number (0: the first frame the board sends). Commands:\n";

pid_t g_child = -1;
volatile sig_atomic_t g_asked = 0; /* stop signals forwarded so far */

/* How long the command has to end after a stop signal before it is killed. */
constexpr unsigned kGraceSeconds = 10;

/* A stop signal (SIGINT, SIGTERM, SIGHUP) goes on to the command. The
 * command may never end on it (a handler that waits for something stuck, or
 * a thread stuck with the signal blocked): kGraceSeconds after the first, or
 * at the second, the command is killed. */
void forward(int sig)
{
    if (g_child <= 0)
        return;
    if (sig == SIGALRM || g_asked > 0) {
        kill(g_child, SIGKILL);
        return;
    }
    g_asked = g_asked + 1;
    kill(g_child, sig);
    alarm(kGraceSeconds);
}

bool exists(const char* p)
{
    struct stat st;
    return p && *p && stat(p, &st) == 0;
}

/* The preload that the command needs in front of umockdev's. */
std::string preload_path()
{
    if (const char* e = getenv("SENVORA_EMU_PRELOAD"))
        return e;
    if (exists(SENVORA_EMU_PRELOAD))
        return SENVORA_EMU_PRELOAD;
    /* Installed next to the runner: ../lib*/
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        std::string dir(self);
        dir = dir.substr(0, dir.rfind('/'));
        for (const char* rel : {"/libsenvora_emu_preload.so", "/../lib/libsenvora_emu_preload.so",
                                "/../lib/x86_64-linux-gnu/libsenvora_emu_preload.so"}) {
            std::string p = dir + rel;
            if (exists(p.c_str()))
                return p;
        }
    }
    return "libsenvora_emu_preload.so";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "ctl") == 0)
        return senvora_emu_ctl::control_client(argc - 2, argv + 2);
    std::vector<std::string> boards;
    std::string fps, source, serial, usbfs;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            fputs(kHelp, stdout);
            fputs(senvora_emu_ctl::control_help(), stdout);
            return 0;
        }
        if ((a == "--board" || a == "--fps" || a == "--source" || a == "--serial" || a == "--usbfs-memory-mb") &&
            i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--board")
                boards.push_back(v);
            else if (a == "--usbfs-memory-mb")
                usbfs = v;
            else if (a == "--fps")
                fps = v;
            else if (a == "--source")
                source = v;
            else
                serial = v;
            continue;
        }
        fprintf(stderr, "senvora-emu: unknown or incomplete option '%s' (see --help)\n", a.c_str());
        return 2;
    }
    if (i >= argc) {
        fprintf(stderr, "senvora-emu: no command given (see --help)\n");
        return 2;
    }
    if (boards.empty())
        boards.push_back("usb2");

    std::vector<senvora_emu_board_config> cfgs;
    /* Board k replays replays[k] when that is not empty (timed[k]: at the
     * recorded times). */
    std::vector<std::string> replays(boards.size());
    std::vector<bool> timed(boards.size(), true);
    for (size_t k = 0; k < boards.size(); ++k) {
        std::string spec = boards[k];
        if (spec.compare(0, 7, "replay=") == 0) {
            const size_t comma = spec.find(',');
            replays[k] = spec.substr(7, comma == std::string::npos ? std::string::npos : comma - 7);
            const std::string rest = comma == std::string::npos ? "" : spec.substr(comma + 1);
            if (replays[k].empty() || (!rest.empty() && rest != "fps=0")) {
                fprintf(stderr, "senvora-emu: bad replay board '%s': replay=FILE, optionally with ,fps=0 "
                                "(as fast as the host reads)\n", spec.c_str());
                return 2;
            }
            timed[k] = rest.empty();
            cfgs.emplace_back();
            continue;
        }
        std::string preset = spec.substr(0, spec.find(','));
        senvora_emu_board_config cfg;
        if (senvora_emu_board_config_init(&cfg, preset.c_str()) != 0) {
            fprintf(stderr, "senvora-emu: unknown board preset '%s'\n", preset.c_str());
            return 2;
        }
        /* Distinct serials by default: the board's number in the last digit. */
        cfg.serial[15] = uint8_t('1' + k % 9);
        if (!serial.empty()) {
            std::string s = k ? serial + std::to_string(k) : serial;
            senvora_emu_board_config_set(&cfg, "serial", s.c_str());
        }
        if (!fps.empty() && senvora_emu_board_config_set(&cfg, "fps", fps.c_str()) != 0) {
            fprintf(stderr, "senvora-emu: bad --fps '%s'\n", fps.c_str());
            return 2;
        }
        if (!source.empty() && senvora_emu_board_config_set(&cfg, "source", source.c_str()) != 0) {
            fprintf(stderr, "senvora-emu: bad --source '%s'\n", source.c_str());
            return 2;
        }
        size_t pos = spec.find(',');
        while (pos != std::string::npos) {
            size_t next = spec.find(',', pos + 1);
            std::string kv = spec.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            size_t eq = kv.find('=');
            if (eq == std::string::npos ||
                senvora_emu_board_config_set(&cfg, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str()) != 0) {
                fprintf(stderr, "senvora-emu: bad board option '%s'\n", kv.c_str());
                return 2;
            }
            pos = next;
        }
        cfgs.push_back(cfg);
    }
    unsigned long usbfs_mb = 16;
    if (!usbfs.empty()) {
        char* end = nullptr;
        errno = 0;
        usbfs_mb = strtoul(usbfs.c_str(), &end, 10);
        if (errno || !end || *end || usbfs.c_str() == end || usbfs_mb > 1000000) {
            fprintf(stderr, "senvora-emu: bad --usbfs-memory-mb '%s' (MiB, 0 for no limit)\n", usbfs.c_str());
            return 2;
        }
    }

    /* Stop signals wait, blocked, until the command runs and the handlers
     * can forward them (in the command: until it has the default handling
     * back). The bus's threads, started next, keep them blocked, so that
     * they reach this thread. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward;
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM})
        sigaddset(&stops, sig);
    sa.sa_mask = stops;
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM})
        sigaction(sig, &sa, nullptr);
    senvora_emu* emu = senvora_emu_new();
    if (!emu) {
        fprintf(stderr, "senvora-emu: cannot create the emulated USB bus\n");
        return 1;
    }
    senvora_emu_set_usbfs_memory_mb(emu, uint32_t(usbfs_mb));
    senvora_emu_ctl::ControlBoards ctl_boards;
    ctl_boards.emu = emu;
    for (size_t k = 0; k < cfgs.size(); ++k) {
        if (!replays[k].empty()) {
            char why[512];
            if (senvora_emu_add_replay(emu, replays[k].c_str(), timed[k] ? 1 : 0, why, sizeof why) != 0) {
                fprintf(stderr, "senvora-emu: %s\n", why);
                senvora_emu_free(emu);
                return 2;
            }
            ctl_boards.boards.push_back(nullptr);
            continue;
        }
        senvora_emu_board* b = senvora_emu_add_board(emu, &cfgs[k]);
        if (!b) {
            fprintf(stderr, "senvora-emu: cannot add a board (check its options)\n");
            senvora_emu_free(emu);
            return 2;
        }
        ctl_boards.boards.push_back(b);
    }
    /* The control channel lives in the bus's own directory, gone with it. */
    auto ctl = std::make_unique<senvora_emu_ctl::ControlServer>();
    std::string ctl_error;
    if (!ctl->start(std::string(senvora_emu_root_dir(emu)) + "/ctl.sock", ctl_boards, &ctl_error)) {
        fprintf(stderr, "senvora-emu: %s\n", ctl_error.c_str());
        ctl.reset();
        senvora_emu_free(emu);
        return 1;
    }

    std::string preload;
    if (*SENVORA_SANITIZER_LIB)
        preload = std::string(SENVORA_SANITIZER_LIB) + ":";
    preload += preload_path() + ":" + SENVORA_UMOCKDEV_PRELOAD;
    if (const char* old = getenv("LD_PRELOAD"))
        if (*old)
            preload += std::string(":") + old;

    // The command's environment, built before the fork: the bus's threads
    // run meanwhile, and one of them may hold the allocator's lock at the
    // fork, so the child makes no allocation (setenv would) before exec.
    const std::string ctl_var = std::string(senvora_emu_ctl::kControlEnv) + "=";
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, "UMOCKDEV_DIR=", 13) == 0 || strncmp(*e, "LD_PRELOAD=", 11) == 0 ||
            strncmp(*e, ctl_var.c_str(), ctl_var.size()) == 0)
            continue;
        env_store.push_back(*e);
    }
    env_store.push_back(std::string("UMOCKDEV_DIR=") + senvora_emu_root_dir(emu));
    env_store.push_back(ctl_var + ctl->path());
    env_store.push_back("LD_PRELOAD=" + preload);
    std::vector<char*> envp;
    for (std::string& e : env_store)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    g_child = fork();
    if (g_child < 0) {
        perror("senvora-emu: fork");
        ctl.reset();
        senvora_emu_free(emu);
        return 1;
    }
    if (g_child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGALRM, SIG_DFL);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        execvpe(argv[i], argv + i, envp.data());
        fprintf(stderr, "senvora-emu: cannot run '%s': %s\n", argv[i], strerror(errno));
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    ctl.reset();
    senvora_emu_free(emu);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}
