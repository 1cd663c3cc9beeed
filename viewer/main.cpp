// senvora-view: serves a live view of a Senvora camera board to web
// browsers. Exit codes are listed in --help.
#include <csignal>
#include <cstdio>
#include <thread>

#include <pthread.h>

#include "camera_worker.h"
#include "messages.h"
#include "options.h"
#include "server.h"

// Parses the options, starts the camera thread and serves until SIGINT or
// SIGTERM, which a thread of its own waits for.
int main(int argc, char** argv) {
    tool::setProgramName("senvora-view");
    senvora_view::Options opt;
    int rc = senvora_view::parseOptions(argc, argv, opt);
    if (rc >= 0) return rc;

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread started below inherits it
    std::signal(SIGPIPE, SIG_IGN);

    senvora_view::CameraWorker camera(opt);
    senvora_view::ViewServer server(opt, camera);
    if (!server.bind()) return 2;
    camera.start();
    std::printf("senvora-view: serving %s\n", server.url().c_str());
    if (opt.needToken)
        std::printf("senvora-view: other machines may connect; the page needs the token in this URL\n");
    std::fflush(stdout);

    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    server.serve();
    // serve() also returns when listening fails: wake the waiter then.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    camera.stop();
    return 0;
}
