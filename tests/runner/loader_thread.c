/* A library that, while it is being loaded, starts a thread that opens a
 * socket, connects it, opens and looks at files, and waits for that thread,
 * as tracing libraries do in their constructors. The loader's lock is held
 * all the while: a wrapped call on the thread that looks a symbol up then
 * never returns. After 20 s of waiting the constructor says so and ends the
 * process (status 3). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* The first calls of the process to these functions (the loading program
 * makes none of them before). */
static void* first_calls(void* arg)
{
    (void)arg;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        struct sockaddr_un un;
        memset(&un, 0, sizeof un);
        un.sun_family = AF_UNIX;
        strcpy(un.sun_path, "/nonexistent-senvora-test/socket");
        (void)connect(s, (struct sockaddr*)&un, sizeof un);
        close(s);
    }
    struct stat st;
    (void)stat("/", &st);
    (void)access("/nonexistent-senvora-test", F_OK);
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    if (fd >= 0)
        close(fd);
    return NULL;
}

/* Runs first_calls on a thread of its own and waits for it. */
__attribute__((constructor)) static void start_and_wait(void)
{
    pthread_t t;
    if (pthread_create(&t, NULL, first_calls, NULL) != 0) {
        fprintf(stderr, "loader_thread: cannot start a thread\n");
        _exit(4);
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    if (pthread_timedjoin_np(t, NULL, &until) != 0) {
        fprintf(stderr, "loader_thread: the thread started while loading did not end in 20 s "
                        "(a call on it waits for the loader's lock)\n");
        _exit(3);
    }
}
