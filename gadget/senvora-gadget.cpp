/* senvora-gadget: camera boards on the kernel's USB stack. Each board is the
 * same board model as on the emulated bus, served through raw_gadget on a
 * dummy_hcd device controller (board k on dummy_udc.k), so that a host
 * program reaches it through the real usbfs.
 *
 *   senvora-gadget [--board PRESET[,key=value...]]... [--udc-first N]
 *   senvora-gadget --pattern-frame N --board ...   (writes frame N's bytes to stdout)
 *
 * SIGUSR2 soft-disconnects every board (its controller's pull-up goes off,
 * the board leaves the bus); SIGHUP connects them again (the host
 * enumerates them anew; their memories stay). Killing the program unplugs
 * them as a pulled cable does.
 *
 * Runs until SIGTERM or SIGINT. Exit status 0, 1 when a controller cannot be
 * bound (is raw_gadget loaded, dummy_hcd loaded with enough controllers?),
 * 2 for bad options. */
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "board_gadget.h"
#include "emu_api.h"
#include "frame_source.h"

namespace {

const char kUsage[] =
    "usage: senvora-gadget [--board PRESET[,key=value...]]... [--udc-first N]\n"
    "       senvora-gadget --pattern-frame N [--board PRESET[,key=value...]]\n"
    "  --board         a board (presets usb2, usb2b, usb3, usb3m; keys as senvora-emu's);\n"
    "                  board k is served on controller dummy_udc.(N+k); default one usb2\n"
    "  --udc-first N   the first controller's number (default 0)\n"
    "Signals: SIGUSR2 soft-disconnects every board, SIGHUP connects them again.\n"
    "  --pattern-frame N  write the bytes of test-pattern frame N of the (first) board to\n"
    "                  stdout and exit: what a capture of that frame must deliver\n"
    "USB 3 boards need dummy_hcd loaded with is_super_speed=1; several boards need num=N.\n";

/* PRESET[,key=value...] into cfg; false (message on stderr) when invalid. */
bool parse_board(const std::string& spec, senvora_emu_board_config* cfg)
{
    const size_t comma = spec.find(',');
    const std::string preset = spec.substr(0, comma);
    if (senvora_emu_board_config_init(cfg, preset.c_str()) != 0) {
        fprintf(stderr, "senvora-gadget: unknown board preset '%s'\n", preset.c_str());
        return false;
    }
    size_t pos = comma;
    while (pos != std::string::npos) {
        const size_t next = spec.find(',', pos + 1);
        const std::string kv = spec.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        const size_t eq = kv.find('=');
        if (eq == std::string::npos ||
            senvora_emu_board_config_set(cfg, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str()) != 0) {
            fprintf(stderr, "senvora-gadget: bad board setting '%s' in '%s'\n", kv.c_str(), spec.c_str());
            return false;
        }
        pos = next;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<senvora_emu_board_config> boards;
    std::vector<bool> serial_given;
    unsigned first = 0;
    long pattern = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            fputs(kUsage, stderr);
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--board") {
            senvora_emu_board_config cfg;
            if (!parse_board(v, &cfg))
                return 2;
            boards.push_back(cfg);
            serial_given.push_back(v.find(",serial=") != std::string::npos);
        } else if (a == "--udc-first") {
            first = unsigned(strtoul(v.c_str(), nullptr, 10));
        } else if (a == "--pattern-frame") {
            pattern = strtol(v.c_str(), nullptr, 10);
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (boards.empty()) {
        senvora_emu_board_config cfg;
        senvora_emu_board_config_init(&cfg, "usb2");
        boards.push_back(cfg);
        serial_given.push_back(false);
    }
    if (pattern >= 0) {
        const senvora_emu_board_config& c = boards[0];
        senvora_emu::FrameFormat f;
        f.width = c.width;
        f.height = c.height;
        f.pixel_bytes = uint8_t(c.pixel_bytes);
        f.format = format_mode(c.format);
        const std::vector<uint8_t> bytes = senvora_emu::pattern_frame(f, uint32_t(pattern));
        return fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
    }
    /* Distinct serials by default, as on the emulated bus: the board's
     * number (controller number + 1) in the last character. */
    for (size_t k = 0; k < boards.size(); ++k)
        if (!serial_given[k])
            boards[k].serial[15] = uint8_t('1' + (first + k) % 9);

    senvora_gadget::install_interrupt_signal();
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR2);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<std::unique_ptr<senvora_gadget::BoardGadget>> gadgets;
    std::vector<std::thread> threads;
    std::vector<int> results(boards.size(), 0);
    for (size_t k = 0; k < boards.size(); ++k) {
        const std::string udc = "dummy_udc." + std::to_string(first + k);
        gadgets.push_back(std::make_unique<senvora_gadget::BoardGadget>(boards[k], udc));
        printf("senvora-gadget: board %zu (%.16s, %u) on %s\n", k + 1,
               reinterpret_cast<const char*>(boards[k].serial), boards[k].speed, udc.c_str());
    }
    /* A board whose controller cannot be bound ends the program. */
    std::unique_ptr<std::atomic<bool>[]> finished(new std::atomic<bool>[boards.size()]);
    for (size_t k = 0; k < boards.size(); ++k) {
        finished[k] = false;
        threads.emplace_back([&, k] {
            results[k] = gadgets[k]->run();
            finished[k] = true;
            if (results[k] != 0)
                kill(getpid(), SIGTERM);
        });
    }
    for (;;) {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (sig == SIGUSR2) {
            for (auto& g : gadgets)
                g->soft_disconnect();
            printf("senvora-gadget: soft disconnect\n");
        } else if (sig == SIGHUP) {
            for (auto& g : gadgets)
                g->reconnect();
            printf("senvora-gadget: reconnect\n");
        } else {
            break;
        }
    }
    /* A stop signal may land just before a thread blocks: repeat it. */
    for (size_t k = 0; k < threads.size(); ++k) {
        while (!finished[k]) {
            gadgets[k]->request_stop();
            usleep(2000);
        }
        threads[k].join();
    }
    for (int r : results)
        if (r != 0)
            return 1;
    return 0;
}
