// A board recorded through the kernel's usbfs replays on the emulated bus:
// senvora-capture records a gadget board (real enumeration, URBs and
// completions) and keeps its frames; senvora-emu plays the recording back
// as a board, as fast as the host reads, and the same tool under it gets
// the same frames byte for byte.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gadget_process.h"

extern char** environ;

namespace {

constexpr int kFrames = 12;

// Runs argv under a time limit; its exit status (-1 when it could not run).
int run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "-k", "5", "120"});
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(&s[0]);
    a.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "timeout", nullptr, nullptr, a.data(), environ) != 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(KernelStack, RecordedGadgetBoardReplaysOnTheEmulatedBus) {
    char tmpl[] = "/tmp/senvora-kernel-replay.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::vector<std::string> size = {"-W", "640", "-H", "480"};
    {
        kernel_test::GadgetProcess g({"usb3,width=640,height=480"}, 0);
        ASSERT_TRUE(g.start());
        ASSERT_GE(kernel_test::wait_for_serial(g.serial(0), 20000), 0);
        std::vector<std::string> rec = {SENVORA_CAPTURE_PATH};
        rec.insert(rec.end(), size.begin(), size.end());
        rec.insert(rec.end(), {"--frames", std::to_string(kFrames), "--save", "raw", "-o", dir + "/a_{index:02}.raw",
                               "--record", dir + "/board.rec", "--quiet"});
        ASSERT_EQ(run(rec), 0) << "recording the gadget board";
        g.stop();
    }
    std::vector<std::string> play = {SENVORA_EMU_PATH, "--board", "replay=" + dir + "/board.rec,fps=0", "--",
                                     SENVORA_CAPTURE_PATH};
    play.insert(play.end(), size.begin(), size.end());
    play.insert(play.end(), {"--frames", std::to_string(kFrames), "--save", "raw", "-o", dir + "/b_{index:02}.raw",
                             "--quiet"});
    ASSERT_EQ(run(play), 0) << "replaying the recording under senvora-emu";
    for (int i = 0; i < kFrames; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "_%02d.raw", i);
        const std::string a = slurp(dir + "/a" + name), b = slurp(dir + "/b" + name);
        EXPECT_FALSE(a.empty()) << "frame " << i << " recorded";
        EXPECT_TRUE(a == b) << "frame " << i << " differs in the replay";
    }
    run({"rm", "-rf", dir});
}

}  // namespace
