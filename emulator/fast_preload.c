/* A small preload placed before umockdev's in LD_PRELOAD.
 *
 * 1. umockdev's preload calls usleep(0) after every emulated ioctl to let
 *    other threads take its lock; on these machines that costs about 88 us
 *    per call. A zero usleep becomes sched_yield(), which does the same job.
 * 2. Opening an emulated USB node (/dev/bus/usb/...) whose test-bed file has
 *    no permission bits fails with EACCES, also for root: this is how the
 *    emulator refuses access to a board.
 * 3. After a successful open of such a node, it tells the emulator this
 *    process's pid with a private ioctl, so that bulk data can be written
 *    straight into this process's transfer buffers.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

/* Must match HelloArg / kHelloIoctl in usbdevfs.h. */
struct senvora_emu_hello {
    uint64_t magic;
    int64_t pid;
    uint64_t cookie;
};
#define SENVORA_EMU_HELLO_MAGIC 0x53454E564F454D55ull
#define SENVORA_EMU_HELLO _IOW('S', 0x7E, struct senvora_emu_hello)

/* The next definition of name, looked up once. Threads may race to look it
 * up; they all find the same one, and the atomics keep that race defined (a
 * plain lazy pointer is a data race that thread sanitizers report, and a
 * report made while symbolising another, through open() here, deadlocks). */
#define REAL(type, name)                                                           \
    ({                                                                             \
        static type cached;                                                        \
        type fn = __atomic_load_n(&cached, __ATOMIC_ACQUIRE);                      \
        if (!fn) {                                                                 \
            fn = (type)dlsym(RTLD_NEXT, name);                                     \
            __atomic_store_n(&cached, fn, __ATOMIC_RELEASE);                       \
        }                                                                          \
        fn;                                                                        \
    })

typedef int (*usleep_fn)(useconds_t);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*open2_fn)(const char*, int);

int usleep(useconds_t usec)
{
    if (usec == 0) {
        sched_yield();
        return 0;
    }
    return REAL(usleep_fn, "usleep")(usec);
}

/* Whether path is an emulated USB node; *refused when its test-bed file has
 * no permission bits. */
static int usb_node(const char* path, int* refused)
{
    *refused = 0;
    if (!path || strncmp(path, "/dev/bus/usb/", 13) != 0)
        return 0;
    const char* root = getenv("UMOCKDEV_DIR");
    if (!root)
        return 0;
    char buf[4096];
    if ((size_t)snprintf(buf, sizeof buf, "%s%s", root, path) >= sizeof buf)
        return 0;
    struct stat st;
    if (stat(buf, &st) != 0)
        return 0;
    *refused = (st.st_mode & 0777) == 0;
    return 1;
}

static void hello(int fd)
{
    struct senvora_emu_hello h = {SENVORA_EMU_HELLO_MAGIC, (int64_t)getpid(), (uint64_t)(uintptr_t)&h};
    int saved = errno;
    (void)ioctl(fd, SENVORA_EMU_HELLO, &h);
    errno = saved;
}

#define OPEN_WRAPPER(name)                                                         \
    int name(const char* path, int flags, ...)                                     \
    {                                                                              \
        open_fn real = REAL(open_fn, #name);                                       \
        mode_t mode = 0;                                                           \
        int refused, node, fd;                                                     \
        if (flags & (O_CREAT | O_TMPFILE)) {                                       \
            va_list ap;                                                            \
            va_start(ap, flags);                                                   \
            mode = va_arg(ap, mode_t);                                             \
            va_end(ap);                                                            \
        }                                                                          \
        node = usb_node(path, &refused);                                           \
        if (node && refused) {                                                     \
            errno = EACCES;                                                        \
            return -1;                                                             \
        }                                                                          \
        fd = real(path, flags, mode);                                              \
        if (node && fd >= 0)                                                       \
            hello(fd);                                                             \
        return fd;                                                                 \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPEN2_WRAPPER(name)                                                        \
    int name(const char* path, int flags)                                          \
    {                                                                              \
        open2_fn real = REAL(open2_fn, #name);                                     \
        int refused, node, fd;                                                     \
        node = usb_node(path, &refused);                                           \
        if (node && refused) {                                                     \
            errno = EACCES;                                                        \
            return -1;                                                             \
        }                                                                          \
        fd = real(path, flags);                                                    \
        if (node && fd >= 0)                                                       \
            hello(fd);                                                             \
        return fd;                                                                 \
    }

OPEN2_WRAPPER(__open_2)
OPEN2_WRAPPER(__open64_2)
