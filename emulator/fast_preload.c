/* A small preload placed before umockdev's in LD_PRELOAD.
 *
 * 1. umockdev's preload calls usleep(0) after every emulated ioctl to let
 *    other threads take its lock; on these machines that costs about 88 us
 *    per call. A zero usleep becomes sched_yield(), which does the same job.
 * 2. Opening an emulated USB node (/dev/bus/usb/...) whose test-bed file has
 *    no permission bits fails with EACCES, also for root: this is how the
 *    emulator refuses access to a board.
 * 3. After a successful open of such a node, when the emulated bus lives in
 *    this process and serves the node, the node's ioctls, mmaps and close go
 *    straight to the bus on the calling thread (see preload_abi.h). Else it
 *    tells the bus this process's pid with a private ioctl, so that bulk data
 *    can be written straight into this process's transfer buffers, and asks
 *    for a channel of its own (preload_channel.c) that carries submissions
 *    and reaps without umockdev's socket; the other ioctls go to umockdev's
 *    preload.
 * 4. Nothing here, nor in the preloads behind it, looks a symbol up once the
 *    program runs (see resolve_up_front below and preload_warm.c).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "preload_abi.h"
#include "preload_channel.h"
#include "preload_maps.h"

/* The next definitions (the sanitizer's, umockdev's or libc's) of what this
 * preload wraps, all looked up by the constructor below, before the program
 * starts a thread. A look-up is a dlsym, which waits for the loader's lock:
 * made from inside a wrapped call on some thread while another thread holds
 * that lock in dlopen (a library whose constructor starts a thread that opens
 * a socket, and waits for it), it never returns. Calls made before the
 * constructor ran (another preload's constructor) look up on the spot. The
 * slots are atomic: threads that race to fill one find the same definition
 * (a plain lazy pointer is a data race that thread sanitizers report, and a
 * report made while symbolising another, through open() here, deadlocks). */
enum next_id { N_USLEEP, N_OPEN, N_OPEN64, N_OPEN_2, N_OPEN64_2, N_IOCTL, N_CLOSE, N_MMAP, N_MMAP64, N_MUNMAP, N_COUNT };
static const char* const g_next_name[N_COUNT] = {"usleep", "open",  "open64", "__open_2", "__open64_2",
                                                 "ioctl",  "close", "mmap",   "mmap64",   "munmap"};
static void* g_next[N_COUNT]; /* atomic */

/* The next definition of what id names. */
static void* next_fn(enum next_id id)
{
    void* fn = __atomic_load_n(&g_next[id], __ATOMIC_ACQUIRE);
    if (!fn) {
        fn = dlsym(RTLD_NEXT, g_next_name[id]);
        __atomic_store_n(&g_next[id], fn, __ATOMIC_RELEASE);
    }
    return fn;
}

#define REAL(type, id) ((type)next_fn(id))

__attribute__((visibility("hidden"))) void senvora_preload_warm_next(void);

/* Looks up every next definition, and has the preloads behind this one look
 * up theirs (preload_warm.c), while the process has one thread. */
__attribute__((constructor)) static void resolve_up_front(void)
{
    for (int id = 0; id < N_COUNT; id++)
        (void)next_fn((enum next_id)id);
    senvora_preload_warm_next();
}

typedef int (*usleep_fn)(useconds_t);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*open2_fn)(const char*, int);

int usleep(useconds_t usec)
{
    if (usec == 0) {
        sched_yield();
        return 0;
    }
    return REAL(usleep_fn, N_USLEEP)(usec);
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

/* ---- the bus of this process (see preload_abi.h) ---- */

static const struct senvora_emu_direct_ops* g_ops; /* atomic */
static pid_t g_ops_pid;                             /* atomic; the registering process */

/* Connections of open nodes, by descriptor; descriptors above the table go
 * through umockdev. Entries are atomic pointers. */
#define MAX_FDS 4096
static void* g_conn[MAX_FDS];

/* usbfs mappings made through the bus, owned by their connection. */
#define MAX_MAPS 1024
static struct senvora_preload_map g_maps[MAX_MAPS];
static int g_nmaps; /* atomic for the unlocked look in munmap */
static pthread_mutex_t g_maps_mu = PTHREAD_MUTEX_INITIALIZER;

void senvora_emu_preload_register(const struct senvora_emu_direct_ops* ops)
{
    if (ops && ops->size < sizeof(struct senvora_emu_direct_ops))
        ops = NULL;
    __atomic_store_n(&g_ops_pid, getpid(), __ATOMIC_RELAXED);
    __atomic_store_n(&g_ops, ops, __ATOMIC_RELEASE);
    if (!ops) {
        /* The bus went: its connections with it. */
        for (int i = 0; i < MAX_FDS; i++)
            __atomic_store_n(&g_conn[i], NULL, __ATOMIC_RELAXED);
        pthread_mutex_lock(&g_maps_mu);
        __atomic_store_n(&g_nmaps, 0, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&g_maps_mu);
    }
}

/* The bus's entry points when this process registered them. */
static const struct senvora_emu_direct_ops* ops_here(void)
{
    const struct senvora_emu_direct_ops* ops = __atomic_load_n(&g_ops, __ATOMIC_ACQUIRE);
    if (ops && __atomic_load_n(&g_ops_pid, __ATOMIC_RELAXED) != getpid())
        return NULL;
    return ops;
}

static void* conn_of(int fd)
{
    if (fd < 0 || fd >= MAX_FDS)
        return NULL;
    return __atomic_load_n(&g_conn[fd], __ATOMIC_ACQUIRE);
}

/* Hands fd to this process's bus when it serves path. Returns 1 if so. */
static int attach(int fd, const char* path)
{
    const struct senvora_emu_direct_ops* ops = ops_here();
    if (!ops || fd < 0 || fd >= MAX_FDS)
        return 0;
    void* conn = ops->attach(path);
    if (!conn)
        return 0;
    __atomic_store_n(&g_conn[fd], conn, __ATOMIC_RELEASE);
    return 1;
}

typedef int (*ioctl_fn)(int, unsigned long, ...);

/* Greets the bus of another process behind fd, then asks it for a channel. */
static void hello(int fd)
{
    struct senvora_emu_hello h = {SENVORA_EMU_HELLO_MAGIC, (int64_t)getpid(), (uint64_t)(uintptr_t)&h};
    int saved = errno;
    (void)REAL(ioctl_fn, N_IOCTL)(fd, SENVORA_EMU_HELLO, &h);
    errno = saved;
    senvora_preload_channel_open(fd, REAL(ioctl_fn, N_IOCTL), REAL(open_fn, N_OPEN));
}

#define OPEN_WRAPPER(name, id)                                                       \
    int name(const char* path, int flags, ...)                                     \
    {                                                                              \
        open_fn real = REAL(open_fn, id);                                       \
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
        if (node && fd >= 0 && !attach(fd, path))                                  \
            hello(fd);                                                             \
        return fd;                                                                 \
    }

OPEN_WRAPPER(open, N_OPEN)
OPEN_WRAPPER(open64, N_OPEN64)

#define OPEN2_WRAPPER(name, id)                                                      \
    int name(const char* path, int flags)                                          \
    {                                                                              \
        open2_fn real = REAL(open2_fn, id);                                     \
        int refused, node, fd;                                                     \
        node = usb_node(path, &refused);                                           \
        if (node && refused) {                                                     \
            errno = EACCES;                                                        \
            return -1;                                                             \
        }                                                                          \
        fd = real(path, flags);                                                    \
        if (node && fd >= 0 && !attach(fd, path))                                  \
            hello(fd);                                                             \
        return fd;                                                                 \
    }

OPEN2_WRAPPER(__open_2, N_OPEN_2)
OPEN2_WRAPPER(__open64_2, N_OPEN64_2)

/* ---- ioctl, mmap, munmap and close of nodes the bus of this process serves ---- */

typedef int (*close_fn)(int);
typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);
typedef int (*munmap_fn)(void*, size_t);

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    void* conn = conn_of(fd);
    const struct senvora_emu_direct_ops* ops = conn ? ops_here() : NULL;
    if (ops) {
        int err = 0;
        int r = ops->ioctl(conn, request, arg, &err);
        if (r < 0)
            errno = err;
        return r;
    }
    int handled;
    int r = senvora_preload_channel_ioctl(fd, request, arg, &handled);
    if (handled)
        return r;
    return REAL(ioctl_fn, N_IOCTL)(fd, request, arg);
}

/* usbfs memory of a node of this process's bus: shared memory that the bus
 * accounts (and may refuse); of a node with a channel: a file that the bus
 * maps too (preload_channel.c); any other mapping goes on as asked. */
SENVORA_PRELOAD_UNCHECKED static void* map_node(void* addr, size_t len, int prot, int flags, int fd, off_t off, enum next_id id)
{
    mmap_fn real = REAL(mmap_fn, id);
    void* conn = conn_of(fd);
    const struct senvora_emu_direct_ops* ops = conn ? ops_here() : NULL;
    if (!ops) {
        /* A node of a bus of another process, through its channel. */
        int handled;
        void* p = senvora_preload_channel_mmap(fd, addr, len, prot, flags, off, real, &handled);
        return handled ? p : real(addr, len, prot, flags, fd, off);
    }
    if (off != 0 || !(flags & MAP_SHARED)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* p = real(addr, len, prot, (flags & ~MAP_FIXED_NOREPLACE) | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return p;
    pthread_mutex_lock(&g_maps_mu);
    int n = __atomic_load_n(&g_nmaps, __ATOMIC_RELAXED);
    int err = n < MAX_MAPS ? ops->map(conn, p, len) : ENOMEM;
    if (err == 0) {
        g_maps[n] = (struct senvora_preload_map){.addr = p, .len = len, .owner = conn, .pid = 0};
        __atomic_store_n(&g_nmaps, n + 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_maps_mu);
    if (err) {
        REAL(munmap_fn, N_MUNMAP)(p, len);
        errno = err;
        return MAP_FAILED;
    }
    return p;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return map_node(addr, len, prot, flags, fd, off, N_MMAP);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return map_node(addr, len, prot, flags, fd, off, N_MMAP64);
}

SENVORA_PRELOAD_UNCHECKED int munmap(void* addr, size_t len)
{
    senvora_preload_channel_munmap(addr);
    if (__atomic_load_n(&g_nmaps, __ATOMIC_ACQUIRE) > 0) {
        pthread_mutex_lock(&g_maps_mu);
        const struct senvora_emu_direct_ops* ops = ops_here();
        const int n = __atomic_load_n(&g_nmaps, __ATOMIC_RELAXED);
        const int i = senvora_preload_maps_find(g_maps, n, addr, 0);
        if (i >= 0) {
            if (ops)
                ops->unmap(g_maps[i].owner, addr, g_maps[i].len);
            __atomic_store_n(&g_nmaps, senvora_preload_maps_drop(g_maps, n, i), __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&g_maps_mu);
    }
    return REAL(munmap_fn, N_MUNMAP)(addr, len);
}

SENVORA_PRELOAD_UNCHECKED int close(int fd)
{
    senvora_preload_channel_close(fd);
    void* conn = conn_of(fd);
    if (conn) {
        __atomic_store_n(&g_conn[fd], NULL, __ATOMIC_RELEASE);
        const struct senvora_emu_direct_ops* ops = ops_here();
        /* Its mappings stay mapped; the bus stops counting them. */
        pthread_mutex_lock(&g_maps_mu);
        const int n = __atomic_load_n(&g_nmaps, __ATOMIC_RELAXED);
        __atomic_store_n(&g_nmaps, senvora_preload_maps_drop_owner(g_maps, n, conn), __ATOMIC_RELEASE);
        pthread_mutex_unlock(&g_maps_mu);
        if (ops)
            ops->detach(conn);
    }
    return REAL(close_fn, N_CLOSE)(fd);
}
